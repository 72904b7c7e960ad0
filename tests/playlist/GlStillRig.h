#pragma once
// A client-driven OpenGL renderer on llvmpipe whose passes the test runs itself, on a
// frame-counted clock ticked by hand, counting the textures and conversions it makes.
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <functional>
#include <vector>

#include "../renderer/RendererFakes.h"
#include "ClientGlRendererTest.h"
#include "TempDir.h"
#include "gpu/Image.h"
#include "media/Frame.h"
#include "media/StillDecode.h"
#include "media/StillFrameSource.h"
#include "gpu/Clock.h"
#include "renderer/IFrameCycleEvents.h"
#include "renderer/OpenGLRenderer.h"
#include "gpu/RenderTarget.h"
#include "gpu/Texture.h"

extern char** environ;

namespace playlisttest {

class CountingGlRenderer : public OpenGLRenderer {
public:
    using OpenGLRenderer::OpenGLRenderer;
    std::shared_ptr<Texture> CreateTexture(unsigned w, unsigned h, PixelFormats f, unsigned c, unsigned r, float a,
                                           ::Organization o) override
    {
        ++textures;
        auto texture = OpenGLRenderer::CreateTexture(w, h, f, c, r, a, o);
        made_textures.push_back(texture);
        return texture;
    }
    std::shared_ptr<RenderTarget> CreateRenderTarget(unsigned w, unsigned h, PixelFormats f) override
    {
        auto target = OpenGLRenderer::CreateRenderTarget(w, h, f);
        targets.push_back(target);
        if (target)
            target_textures.push_back(target->Texture());
        return target;
    }
    // The render targets made so far of `w` x `h` that someone still holds.
    std::vector<std::shared_ptr<RenderTarget>> live_targets(unsigned w, unsigned h) const
    {
        std::vector<std::shared_ptr<RenderTarget>> live;
        for (const auto& made : targets)
            if (const auto target = made.lock(); target && target->Width() == w && target->Height() == h)
                live.push_back(target);
        return live;
    }
    // The textures made so far of `w` x `h` that someone still holds.
    size_t live_textures(unsigned w, unsigned h) const
    {
        size_t live = 0;
        for (const auto& made : made_textures)
            if (const auto texture = made.lock(); texture && texture->Width() == w && texture->Height() == h)
                ++live;
        return live;
    }
    Results ConvertQuiltToPrelenticular(std::shared_ptr<Frame> frame, std::shared_ptr<Texture>& out) override
    {
        ++quilt_conversions;
        return OpenGLRenderer::ConvertQuiltToPrelenticular(std::move(frame), out);
    }
    Results ConvertRGBDToPrelenticular(std::shared_ptr<IFrameSource> source, std::shared_ptr<Frame> frame,
                                       std::shared_ptr<Texture>& out) override
    {
        ++rgbd_conversions;
        rgbd_frame = frame;
        return rgbd_finished(OpenGLRenderer::ConvertRGBDToPrelenticular(source, std::move(frame), out), source);
    }
    Results ContinueRGBDConversion(std::shared_ptr<IFrameSource> source, std::shared_ptr<Texture>& out) override
    {
        ++rgbd_continuations;
        return rgbd_finished(OpenGLRenderer::ContinueRGBDConversion(source, out), source);
    }
    Results rgbd_finished(Results result, const std::shared_ptr<IFrameSource>& source)
    {
        if (result == Completion && !rgbd_done && after_rgbd)
            after_rgbd(source, rgbd_frame);
        rgbd_done = rgbd_done || result == Completion;
        return result;
    }
    // Called once, where the first conversion made its picture, with the frame it began with.
    std::function<void(const std::shared_ptr<IFrameSource>&, const std::shared_ptr<Frame>&)> after_rgbd;
    std::shared_ptr<Frame> rgbd_frame;
    std::shared_ptr<IFrameCycleEvents> find_orchestration(const std::wstring& guid) override
    {
        for (const auto& [id, o] : registry)
            if (id == guid)
                return o;
        return nullptr;
    }
    using Renderer::current_source;
    using Renderer::playback_net;
    using Renderer::prelenticular_net;
    void pass()
    {
        if (PreRender() == Completion) {
            Render();
            PostRender(true);
        }
    }
    std::vector<std::pair<std::wstring, std::shared_ptr<IFrameCycleEvents>>> registry;
    std::atomic<int> textures{0}, quilt_conversions{0}, rgbd_conversions{0}, rgbd_continuations{0};
    bool rgbd_done = false; // a conversion made its picture
    std::vector<std::weak_ptr<RenderTarget>> targets; // the test's thread, which renders
    std::vector<std::weak_ptr<Texture>> made_textures; // the same
    std::vector<std::weak_ptr<Texture>> target_textures; // the targets' colour textures, which may outlive them
};

class GlStillRig : public testsupport::ClientGlRendererTest<CountingGlRenderer> {
protected:
    // 1000 ms a tick; the showings counted pass by pass start in the pass that decodes them.
    GlStillRig() : ClientGlRendererTest(1.0f) { StillDecode::decode_where_asked(true); }
    ~GlStillRig() override { StillDecode::decode_where_asked(false); }

    // One tick, then one pass.
    void step(int n = 1)
    {
        for (int i = 0; i < n; ++i) {
            tick();
            r->pass();
        }
    }
    // Passes (a tick before each) until the renderer has no source, at most `limit`: how many.
    int passes_until_done(int limit)
    {
        for (int i = 1; i <= limit; ++i) {
            step();
            if (!r->current_source())
                return i;
        }
        return -1;
    }
    std::filesystem::path save(const std::shared_ptr<Image>& image, const std::string& name)
    {
        const auto path = dir.path() / name;
        EXPECT_EQ(image->SaveImage(path.string(), true), Completion);
        return path;
    }
    // Converts an image file with the ffmpeg program (test fixtures in formats the engine
    // cannot write).
    static bool convert(const std::filesystem::path& from, const std::filesystem::path& to)
    {
        const std::string in = from.string(), out = to.string();
        std::vector<char*> argv = {const_cast<char*>("ffmpeg"), const_cast<char*>("-v"), const_cast<char*>("error"),
                                   const_cast<char*>("-y"),     const_cast<char*>("-i"), const_cast<char*>(in.c_str()),
                                   const_cast<char*>(out.c_str()), nullptr};
        pid_t pid = 0;
        if (posix_spawnp(&pid, "ffmpeg", nullptr, nullptr, argv.data(), environ) != 0)
            return false;
        int status = 0;
        return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    static std::shared_ptr<Image> read(const std::shared_ptr<Texture>& texture)
    {
        if (!texture)
            return nullptr;
        auto image = std::make_shared<Image>(texture->Width(), texture->Height(), PF_RGBA, ORGANIZATION_FRAME, 1, 1,
                                             1.0f);
        return texture->readback(image) == Completion ? image : nullptr;
    }
    static std::shared_ptr<ParameterMap> map_of(std::initializer_list<std::pair<const wchar_t*, int>> entries)
    {
        auto map = std::make_shared<ParameterMap>();
        for (const auto& [key, value] : entries)
            (*map)[key] = Variant(value, key);
        return map;
    }

    testsupport::TempDir dir;
};

} // namespace playlisttest
