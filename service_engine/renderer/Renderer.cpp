// The renderer's render state, its calibration exchange and its lenticular configuration file.
#include "renderer/Renderer.h"

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

#define JSMN_STATIC
#include <jsmn.h>

#include "gpu/Image.h"
#include "graph/MeshWright.h"
#include "media/IFrameSource.h"
#include "gpu/Clock.h"
#include "gpu/Initialization.h"
#include "gpu/Mesh.h"
#include "gpu/Program.h"
#include "gpu/Shader.h"
#include "gpu/Texture.h"

void Renderer::GetBackgroundColor(float& r, float& g, float& b, float& a) const
{
    r = background_.r;
    g = background_.g;
    b = background_.b;
    a = background_.a;
}

// Zero stands for "no initialization", before Initialize or after it was dropped.
void Renderer::GetWidth(unsigned& width) const
{
    const auto init = initialization();
    width = init ? static_cast<unsigned>(init->width) : 0;
}

void Renderer::GetHeight(unsigned& height) const
{
    const auto init = initialization();
    height = init ? static_cast<unsigned>(init->height) : 0;
}

// The sampled textures are alternatives: each setter lets go of the other kinds, so that a picture
// of an earlier format neither stays in memory nor gets taken for the current one.
void Renderer::SetRGBATexture(std::shared_ptr<Texture> t)
{
    rgba_ = std::move(t);
    y_.reset();
    u_.reset();
    v_.reset();
    uyvy_.reset();
    general_.clear();
}

void Renderer::SetYTexture(std::shared_ptr<Texture> t)
{
    // u_ and v_ are kept here, unlike in the other setters: they are the remaining planes of the
    // same planar picture.
    y_ = std::move(t);
    rgba_.reset();
    uyvy_.reset();
    general_.clear();
}

void Renderer::SetUYVYTexture(std::shared_ptr<Texture> t)
{
    uyvy_ = std::move(t);
    rgba_.reset();
    y_.reset();
    u_.reset();
    v_.reset();
    general_.clear();
}

// general_ itself is not cleared, so several indices can be filled one after another; setting any
// other kind of texture empties them all.
Results Renderer::SetGeneralTexture(unsigned index, std::shared_ptr<Texture> t)
{
    rgba_.reset();
    y_.reset();
    u_.reset();
    v_.reset();
    uyvy_.reset();
    general_[index] = std::move(t);
    return Completion;
}

Results Renderer::GetGeneralTexture(unsigned index, std::shared_ptr<Texture>& t)
{
    // find rather than operator[], which would add an empty entry for an index that was only asked
    // about.
    const auto found = general_.find(index);
    if (found == general_.end()) {
        t.reset();
        return Failure;
    }
    t = found->second;
    return Completion;
}

// A negative aspect asks for the panel's own ratio. The casts come before the division: a 1536 by
// 2048 panel gives 0.75, where integers would give 0.
void Renderer::SetAspect(float aspect)
{
    aspect_ = aspect < 0.0f ? static_cast<float>(screen_w_) / static_cast<float>(screen_h_) : aspect;
}

Results Renderer::GetClock(std::shared_ptr<Clock>& out)
{
    // A transcode's clock goes before the display's. The assignment also empties `out` when there
    // is no transcode, so a caller that gets Failure holds no stale clock.
    if ((out = transcode_clock()))
        return Completion;
    const auto init = initialization();
    if (!init || !init->clock)
        return Failure;
    out = init->clock;
    return Completion;
}

namespace {

// Runs `act` on the source, or answers Failure when there is none, so the transport calls below
// need no check of their own.
template <typename Act>
Results on_source(const std::shared_ptr<IFrameSource>& source, Act act)
{
    return source ? act(*source) : Failure;
}

} // namespace

Results Renderer::WorkItem_TransportControlPause()
{
    return on_source(current_source(), [&](IFrameSource& s) { return s.pause(shared_from_this()); });
}

Results Renderer::WorkItem_TransportControlPlay()
{
    return on_source(current_source(), [&](IFrameSource& s) { return s.play(shared_from_this()); });
}

Results Renderer::WorkItem_TransportControlTogglePause(bool& paused)
{
    return on_source(current_source(), [&](IFrameSource& s) {
        // Starts as false, so a source that leaves it untouched counts as playing and gets paused.
        bool was_paused = false;
        s.get_paused(was_paused);
        if (was_paused)
            WorkItem_TransportControlPlay();
        else
            WorkItem_TransportControlPause();
        // Reports the state asked for, the opposite of the one found, not a second reading of the
        // source.
        paused = !was_paused;
        return Completion;
    });
}

Results Renderer::WorkItem_TransportControlNext()
{
    return on_source(current_source(), [](IFrameSource& s) { return s.next(); });
}

Results Renderer::WorkItem_TransportControlPrevious()
{
    return on_source(current_source(), [](IFrameSource& s) { return s.previous(); });
}

Results Renderer::WorkItem_TransportControlSeekToIndex(unsigned index)
{
    return on_source(current_source(), [index](IFrameSource& s) { return s.seek_to_index(index); });
}

Results Renderer::WorkItem_TransportControlLoopSingle(bool on)
{
    return on_source(current_source(), [on](IFrameSource& s) { return s.set_loop_single(on); });
}

Results Renderer::PumpAudio()
{
    return on_source(current_source(), [&](IFrameSource& s) {
        bool paused = false;
        s.get_paused(paused);
        // A paused source is not pumped; Aborted lets the caller tell this from the Failure of
        // having no source.
        if (paused)
            return Aborted;
        std::shared_ptr<Clock> clock;
        GetClock(clock);
        // A rate of 0 tells the source that no clock was found.
        return s.pump_audio(clock ? clock->refresh_rate_hz() : 0.0f);
    });
}

// Runs in the command that SetShowState queues. Hiding pauses a playing source and notes it in
// paused_by_hide_; showing resumes only on that note, so a source the user had paused before the
// window was hidden stays paused afterwards.
void Renderer::follow_show_state(bool shown)
{
    const auto source = current_source();
    if (!source)
        return;
    if (!shown) {
        bool paused = false;
        source->get_paused(paused);
        if (!paused) {
            WorkItem_TransportControlPause();
            paused_by_hide_ = true;
        }
    } else if (paused_by_hide_) {
        WorkItem_TransportControlPlay();
        paused_by_hide_ = false;
    }
}

// Polls until the size is known, that is, no longer 0. The time is checked before each sleep of 33
// ms, so the wait can exceed `timeout` by about one sleep, and a timeout of 0 still succeeds when
// the size is already there.
Results Renderer::GetMaxTextureSize(unsigned& out, std::chrono::milliseconds timeout)
{
    out = 0;
    const auto give_up = std::chrono::steady_clock::now() + timeout;
    while (max_texture_size_.load() == 0) {
        if (std::chrono::steady_clock::now() >= give_up)
            return Failure;
        std::this_thread::yield();
        std::this_thread::sleep_for(std::chrono::milliseconds(33));
    }
    out = max_texture_size_.load();
    return Completion;
}

// Gives the pitch and slope in the form the calibration file uses, not the converted pitch_ and
// slope_ kept beside them. With `cells` null it answers just the values and the cell count, from
// which a caller can size its array for a second call.
Results Renderer::GetCalibration(float* center, float* pitch, float* slope, int* screen_w, int* screen_h, float* dpi,
                                 float* flip_x, int* cell_pattern_mode, int* cell_count, SubpixelCell* cells,
                                 unsigned cell_capacity)
{
    if (!center || !pitch || !slope || !screen_w || !screen_h || !dpi || !flip_x || !cell_pattern_mode || !cell_count)
        return Failure;
    std::lock_guard lock(pass_lock_);
    *center = center_;
    *pitch = file_pitch_;
    *slope = file_slope_;
    *screen_w = screen_w_;
    *screen_h = screen_h_;
    *dpi = dpi_;
    *flip_x = flip_x_;
    *cell_pattern_mode = cell_pattern_mode_;
    *cell_count = static_cast<int>(cells_.size());
    if (!cells)
        return Completion;
    // Cells are stored as fractions of the panel and handed out in pixels: an x offset of 0.0005
    // on a panel 2000 wide comes out as 1.
    const auto w = static_cast<float>(screen_w_), h = static_cast<float>(screen_h_);
    const size_t copied = std::min<size_t>(cells_.size(), cell_capacity);
    for (size_t i = 0; i < copied; ++i) {
        const auto& c = cells_[i];
        cells[i] = {c.ROffsetX * w, c.ROffsetY * h, c.GOffsetX * w, c.GOffsetY * h, c.BOffsetX * w, c.BOffsetY * h};
    }
    // With 6 cells and room for 4, four are copied, cell_count still says 6 and the result is
    // Incomplete.
    return copied == cells_.size() ? Completion : Incomplete;
}

Results Renderer::SetCalibration(float center, float pitch, float slope, int screen_w, int screen_h, float dpi,
                                 float flip_x, int cell_pattern_mode, int cell_count, const SubpixelCell* cells)
{
    // Built before the lock is taken: values that give no calibration leave the current one
    // untouched.
    const auto calibration = ICalibration::instance(center, pitch, slope, screen_w, screen_h, dpi, flip_x,
                                                    cell_pattern_mode, cell_count, cells);
    if (!calibration)
        return Failure;
    {
        // A render pass holds this lock from start to end, so it draws with either the old values
        // or the new ones, never a mixture.
        std::lock_guard lock(pass_lock_);
        center_ = calibration->Center();
        pitch_ = calibration->Pitch();
        file_pitch_ = calibration->FilePitch();
        file_slope_ = calibration->FileSlope();
        slope_ = calibration->Slope();
        screen_w_ = calibration->ScreenW();
        screen_h_ = calibration->ScreenH();
        dpi_ = calibration->DPI();
        flip_x_ = calibration->FlipX();
        cell_pattern_mode_ = calibration->CellPatternMode();
        calibration->SubpixelCells(cells_);
    }
    std::this_thread::yield();
    return Completion;
}

namespace {

// Values the file does not name keep these defaults. The zeros matter: without width and density
// the pitch becomes 0 / 0, not a number, which SetLenticularConfiguration refuses.
struct LensValues {
    float pitch = 10.0f, slope = 0.5f, center = 0.0f, dpi = 0.0f, screen_w = 0.0f, screen_h = 0.0f;
};

// Every value of the file is written as "name": {"value": number}; false when the text is not
// JSON. The tokens are sized to the text, so a long file is read whole.
bool read_lens_values(const std::string& text, LensValues& values)
{
    jsmn_parser parser;
    jsmn_init(&parser);
    // Without a token array jsmn only counts the tokens. That run moves the parser to the end of
    // the text, hence the second jsmn_init before the real parse.
    const int needed = jsmn_parse(&parser, text.data(), text.size(), nullptr, 0);
    if (needed <= 0)
        return false;
    std::vector<jsmntok_t> tokens(static_cast<size_t>(needed));
    jsmn_init(&parser);
    const int count = jsmn_parse(&parser, text.data(), text.size(), tokens.data(), static_cast<unsigned>(needed));
    if (count <= 0)
        return false;
    const auto token_text = [&](int i) {
        return text.substr(static_cast<size_t>(tokens[i].start), static_cast<size_t>(tokens[i].end - tokens[i].start));
    };
    const std::pair<const char*, float*> names[] = {{"pitch", &values.pitch},       {"slope", &values.slope},
                                                    {"center", &values.center},     {"DPI", &values.dpi},
                                                    {"screenH", &values.screen_h}, {"screenW", &values.screen_w}};
    // jsmn lists tokens in text order, so "pitch": {"value": 50} gives pitch, the object, value
    // and 50: the number is three tokens after the name. The bound keeps i + 3 inside the array,
    // and a name that occurs twice takes its last value.
    for (int i = 0; i + 3 < count; ++i) {
        const std::string name = token_text(i);
        for (const auto& [wanted, value] : names)
            if (name == wanted)
                *value = std::strtof(token_text(i + 3).c_str(), nullptr);
    }
    return true;
}

} // namespace

// An empty path turns the lenticular drawing off and counts as success. A file that cannot be
// opened changes nothing, while one that opens but gives no usable lens turns the drawing off.
Results Renderer::SetLenticularConfiguration(const std::string& path)
{
    if (path.empty()) {
        use_lenticular_ = false;
        return Completion;
    }
    std::ifstream file(path, std::ios::binary);
    if (!file)
        return FileNotFound;
    const std::string text{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    LensValues values;
    const bool read = read_lens_values(text, values);
    // Converts the file's lens values to those the renderer draws with. A pitch of 50, slope 1,
    // density 250 and a panel of 2000 by 1000 give 50 * 2000 / 250 * cos(45°), about 282.8, and a
    // slope of 1000 / (2000 * 1) = 0.5. A file slope of 0 on such a panel divides by zero and is
    // refused below.
    const float pitch = values.pitch * values.screen_w / values.dpi * std::cos(std::atan(1.0f / values.slope));
    const float slope = values.screen_h / (values.screen_w * values.slope);
    // An unreadable file, or one without the panel's size and density, gives no usable lens.
    if (!read || !std::isfinite(pitch) || !std::isfinite(slope)) {
        use_lenticular_ = false;
        return Failure;
    }
    std::lock_guard lock(pass_lock_);
    file_slope_ = values.slope;
    pitch_ = pitch;
    slope_ = slope;
    center_ = values.center;
    screen_w_ = static_cast<int>(values.screen_w);
    screen_h_ = static_cast<int>(values.screen_h);
    use_lenticular_ = true;
    return Completion;
}

// The Y plane speaks for a planar picture, as it has the full size; next comes the RGBA texture.
// With neither, as for UYVY or general textures, the stored content size is used.
int Renderer::ContentWidth() const
{
    return y_ ? static_cast<int>(y_->Width()) : rgba_ ? static_cast<int>(rgba_->Width()) : content_width_;
}

int Renderer::ContentHeight() const
{
    return y_ ? static_cast<int>(y_->Height()) : rgba_ ? static_cast<int>(rgba_->Height()) : content_height_;
}

// Builds a program at its first use and keeps it in its slot. The slot number alone is the key, so
// each number must stay tied to one set of shaders. An empty result is not remembered: the next
// call tries again.
std::shared_ptr<Program> Renderer::built_in(unsigned slot, const char* vertex, const char* geometry,
                                            const char* fragment)
{
    auto& program = built_in_programs_[slot];
    if (program)
        return program;
    auto v = LoadEmbeddedShader(vertex, Shaders::Vertex);
    auto g = geometry ? LoadEmbeddedShader(geometry, Shaders::Geometry) : nullptr;
    auto f = LoadEmbeddedShader(fragment, Shaders::Fragment);
    program = CreateProgram(v, g, f);
    return program;
}

std::shared_ptr<Program> Renderer::GetRGBAProgram(bool lenticular)
{
    // Slots 0 to 5 go in pairs, plain at the even number and lenticular at the odd one. This
    // lenticular program has no geometry stage and so needs the vertex shader made to go without
    // one.
    return lenticular ? built_in(1, "Default_No_GS", nullptr, "Lenticular_RGBA_With_Aspect")
                      : built_in(0, "Default", "Default", "Default");
}

std::shared_ptr<Program> Renderer::GetRGBARectProgram(bool lenticular)
{
    return lenticular ? built_in(3, "Default_No_GS", nullptr, "Lenticular_RGBA_With_Aspect_Rect")
                      : built_in(2, "Default", "Default", "Default_Rect");
}

std::shared_ptr<Program> Renderer::GetExternalProgram(bool lenticular)
{
    return lenticular ? built_in(5, "Default", "Default", "ExternalLenticular")
                      : built_in(4, "Default", "Default", "External");
}

std::shared_ptr<Program> Renderer::GetUYUVProgram()
{
    return built_in(6, "Default", "Default", "UYUV");
}

std::shared_ptr<Program> Renderer::GetPlanarYUVProgram()
{
    return built_in(7, "Default_No_GS", nullptr, "YUVPlanar");
}

// Makes a new program at each successful call and keeps none, so the caller should hold on to it.
// Only the fallback comes from the built-in slots.
std::shared_ptr<Program> Renderer::GetLenticularProgram(const LenticularVariant& variant)
{
    auto v = LoadEmbeddedShader("Default_No_GS", Shaders::Vertex);
    auto f = LoadEmbeddedShader(variant.fragment_name(), Shaders::Fragment);
    if (!v || !f) // without the specialisation the general program still draws the same picture
        return variant.rectangle ? GetRGBARectProgram(true) : GetRGBAProgram(true);
    return CreateProgram(v, nullptr, f);
}

std::shared_ptr<Mesh> Renderer::GetFullScreenQuad(bool flip)
{
    auto mesh = CreateMesh();
    if (mesh)
        MeshWright::instanceScreenAlignedQuad(0.0f, flip)->WrightTrianglesMesh(mesh);
    return mesh;
}

// Empties the slots as well as releasing what they held, so that built_in and the mask getters
// make their objects anew if asked again.
void Renderer::release_render_state()
{
    for (auto& program : built_in_programs_)
        program.reset();
    program_.reset();
    ssbo_.reset();
    release_sampled_textures();
    mask_.reset();
    upright_mask_.reset();
    output_mask_.reset();
    release_frame_cycle();
}

void Renderer::release_sampled_textures()
{
    rgba_.reset();
    y_.reset();
    u_.reset();
    v_.reset();
    uyvy_.reset();
    general_.clear();
}

namespace {

// A white mask whose alpha fades out over the outer 1 % of each side.
std::shared_ptr<Texture> make_mask(Renderer& renderer, unsigned width, unsigned height)
{
    auto image = Image::CreatePattern(IMAGE_PATTERN_FADED_WHITE, width, height);
    if (!image)
        return nullptr;
    auto texture = renderer.CreateTexture(image->Width(), image->Height(), image->Format(), 1, 1, 1.0f,
                                          ORGANIZATION_FRAME);
    if (texture)
        texture->Update(0, 0, image->Width(), image->Height(), image->Pitch(), image->Format(), image->ImageData(), 1,
                        1, 1.0f, ORGANIZATION_FRAME);
    return texture;
}

} // namespace

// Made at the first request once the renderer is initialized, then shared. Before that, or when
// the making fails, `t` is empty and a later call tries again.
void Renderer::GetPellinMaskTexture(std::shared_ptr<Texture>& t)
{
    if (!upright_mask_ && initialized_)
        upright_mask_ = make_mask(*this, 1536, 2048);
    t = upright_mask_;
}

void Renderer::GetLandscapeMaskTexture(std::shared_ptr<Texture>& t)
{
    if (!output_mask_ && initialized_)
        if (const auto init = initialization(); init && init->width > 0 && init->height > 0)
            output_mask_ = make_mask(*this, static_cast<unsigned>(init->width), static_cast<unsigned>(init->height));
    t = output_mask_;
}
