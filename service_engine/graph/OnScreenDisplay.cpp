#include "graph/OnScreenDisplay.h"

#include <iomanip>
#include <locale>
#include <sstream>

#include "graph/EmbeddedFont.h"
#include "gpu/Image.h"
#include "graph/RealtimeFont.h"
#include "gpu/Program.h"
#include "graph/IPassRenderer.h"
#include "gpu/Shader.h"
#include "gpu/Texture.h"

namespace {

// Where the line's top-left corner sits, in pixels from the output's left and top edges.
constexpr float kInset = 100.0f;

std::wstring statistics_text(float frames_per_second, unsigned dropped_frames)
{
    std::wostringstream text;
    text.imbue(std::locale::classic());
    text << std::fixed << std::setprecision(0) << frames_per_second << L" FPS";
    if (dropped_frames != 0)
        text << L"  " << dropped_frames << L" DROPPED FRAMES";
    return text.str();
}

} // namespace

OnScreenDisplay::OnScreenDisplay(std::shared_ptr<IPassRenderer> renderer, const std::wstring& font_path,
                                 unsigned pixel_size)
    : renderer_(renderer)
{
    make_program();
    if (!font_path.empty())
        font_ = std::make_shared<RealtimeFont>(font_path, pixel_size);
    // A path that gives no glyphs would leave the overlay blank: the built-in font stands in.
    if (!font_ || font_->GlyphMap().empty())
        font_ = std::make_shared<RealtimeFont>(EmbeddedFontData, EmbeddedFontSize, pixel_size);
}

OnScreenDisplay::OnScreenDisplay(std::shared_ptr<IPassRenderer> renderer, const unsigned char* bytes, std::size_t length,
                                 unsigned pixel_size)
    : renderer_(renderer), font_(std::make_shared<RealtimeFont>(bytes, length, pixel_size))
{
    make_program();
}

OnScreenDisplay::~OnScreenDisplay() = default;

void OnScreenDisplay::make_program()
{
    const auto renderer = renderer_.lock();
    if (!renderer)
        return;
    // "Default" has no geometry stage: that load gives none and the program links without it.
    auto vertex = renderer->LoadEmbeddedShader("Default", Shaders::Vertex);
    auto geometry = renderer->LoadEmbeddedShader("Default", Shaders::Geometry);
    auto fragment = renderer->LoadEmbeddedShader("Default", Shaders::Fragment);
    if (vertex && fragment)
        program_ = renderer->CreateProgram(vertex, geometry, fragment);
}

Results OnScreenDisplay::Render(float frames_per_second, unsigned dropped_frames)
{
    const auto renderer = renderer_.lock();
    if (!renderer || !program_ || !font_)
        return Failure;
    const auto image = font_->RenderText(statistics_text(frames_per_second, dropped_frames));
    if (!image->ImageData())
        return Failure;
    const unsigned w = image->Width(), h = image->Height();
    auto texture = renderer->CreateTexture(w, h, image->Format(), 1, 1, 1.0f, ORGANIZATION_FRAME);
    if (!texture || texture->Update(0, 0, w, h, image->Pitch(), image->Format(), image->ImageData(), 1, 1, 1.0f,
                                    ORGANIZATION_FRAME) != Completion)
        return Failure;

    unsigned out_w = 0, out_h = 0;
    renderer->GetWidth(out_w);
    renderer->GetHeight(out_h);
    const float half_w = static_cast<float>(out_w) / 2.0f, half_h = static_cast<float>(out_h) / 2.0f;
    renderer->SetRGBATexture(texture);
    renderer->SetAmbientMaterial(nv::vec3<float>(1.0f, 1.0f, 1.0f));
    // Half sizes are kept fractional: with an odd output size the line still lands on whole
    // pixels, one texel a pixel.
    renderer->SetWorldTransform(MatrixTranslate(kInset - half_w, half_h - kInset, 0.0f));
    renderer->SetViewTransform(MatrixLookAt(nv::vec3<float>(0.0f, 0.0f, -1.0f), nv::vec3<float>(0.0f, 0.0f, 0.0f),
                                            nv::vec3<float>(0.0f, 1.0f, 0.0f)));
    renderer->SetProjectionTransform(MatrixOrtho(static_cast<float>(out_w), static_cast<float>(out_h), 0.00001f,
                                                 10000.0f));
    // The texture transform is whatever the frame's last pass left; the line is sampled whole.
    renderer->SetDiffuseTextureTransform(MatrixIdentity());
    renderer->SetProgram(program_);

    // The image's first row at the top: (0, 0) is the line's top-left corner.
    const float fw = static_cast<float>(w), fh = static_cast<float>(h);
    Vertex strip[4];
    const float corners[4][4] = {{0.0f, -fh, 0.0f, 1.0f}, {0.0f, 0.0f, 0.0f, 0.0f}, {fw, -fh, 1.0f, 1.0f},
                                 {fw, 0.0f, 1.0f, 0.0f}};
    for (int i = 0; i < 4; ++i) {
        strip[i].position.x = corners[i][0];
        strip[i].position.y = corners[i][1];
        strip[i].uv.x = corners[i][2];
        strip[i].uv.y = corners[i][3];
    }
    const Results drawn = renderer->DrawMesh(PRIMITIVE_TRIANGLE_STRIP, 0, 4, sizeof(Vertex), strip);

    texture.reset();
    renderer->SetRGBATexture(nullptr);
    return drawn == Completion ? Completion : Failure;
}
