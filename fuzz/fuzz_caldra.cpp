// Caldra files as read from a drive: the same bytes are read as a medium's sidecar and as a
// playlist whose entries may name the two media of the scratch folder (a.png with a quilt
// sidecar, b.png with a photoset one). A kept entry names a medium that is there.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "FuzzScratch.h"
#include "core/Helpers.h"
#include "media/Caldra.h"

namespace {

const char* const kSidecar = R"({"movie":false,"mediaType":"%s","quilt_settings":{"viewX":5,"viewY":9,
"viewTotal":45,"invertViews":false,"aspect":0.75},"depthiness":0,"depthInversion":false,"chromaDepth":false,
"depthPosition":"right","focus":0,"viewOrderReversed":false,"zoom":1,"position_x":0,"position_y":0,"duration":20})";

void put(const char* name, const std::string& text)
{
    fuzz_scratch::write(fuzz_scratch::folder() / name, reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

std::string sidecar(const std::string& type)
{
    std::string text = kSidecar;
    text.replace(text.find("%s"), 2, type);
    return text;
}

bool media_made = [] {
    put("a.png", "a");
    put("a.png.json", sidecar("quilt"));
    put("b.png", "b");
    put("b.png.json", sidecar("photoset"));
    return true;
}();

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const auto input = fuzz_scratch::folder() / "in.json";
    fuzz_scratch::write(input, data, size);

    CaldraSidecar read_sidecar;
    if (const Results result = load_caldra_sidecar_json(input.wstring(), read_sidecar);
        result != Completion && result != Failure)
        std::abort();
    caldra_duration_ms(read_sidecar.duration);

    CaldraPlaylist playlist;
    const Results result = load_caldra_playlist_json(input.wstring(), playlist);
    if (result != Completion && result != Incomplete && result != Failure)
        std::abort();
    for (const auto& entry : playlist.entries())
        if (!file_exists(entry.filename()))
            std::abort();
    return 0;
}
