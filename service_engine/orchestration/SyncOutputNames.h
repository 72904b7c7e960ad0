#pragma once
// The file names a sync gives its items on the drive: the item's file name without its last
// extension, with the encoder's container extension, made unique within one sync by "-2",
// "-3"… before the extension. Thread: one sync's verb call.
#include <set>
#include <string>

class SyncOutputNames {
public:
    // `encoder` as the client sent it, in any case: vp8 and vp9 write webm, the others mp4.
    explicit SyncOutputNames(const std::string& encoder);
    // The name for the item at `uri` (UTF-8), not given before in this sync.
    std::string next(const std::string& uri);

private:
    std::string extension_;
    std::set<std::string> taken_;
};
