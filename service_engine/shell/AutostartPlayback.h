#pragma once
// Autostart playback in the "autostart" orchestration, shared by the start-up autostart and the
// settings' autostart operations. Any thread but the render thread: window work is sent to the
// main thread, and no lock is held while waiting.
#include <memory>
#include <string>

class IPlaylist;
class Orchestration;

// The orchestration "autostart", made when missing.
std::shared_ptr<Orchestration> autostart_orchestration();

// Shows display `display`'s window (made when missing) and plays the playlist of `name` there,
// loading it from `path` when the orchestration has none of that name; `key` is the head index
// the events report. The playlist is tracked as work of the orchestration and added under `name`
// whether or not it loaded. 0; 2 when there is no window or no playlist to play.
int start_autostart_playback(int display, unsigned key, const std::wstring& name, const std::wstring& path);

// Takes `playlist` off every renderer that the render loop serves, on the render thread, then
// drops `name` from the orchestration while it still holds that playlist. With `wait`, returns
// once that ran, or after 5 s when no render loop runs it (the name is then dropped here).
void stop_autostart_playlist(const std::shared_ptr<Orchestration>& orchestration, const std::wstring& name,
                             const std::shared_ptr<IPlaylist>& playlist, bool wait);
