#include "linux/Tray.h"

#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <SDL.h>

#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <atomic>
#include <charconv>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "core/Helpers.h"
#include "core/ProcessEnding.h"
#include "core/Settings.h"
#include "core/TerminalNotice.h"
#include "core/VeyraException.h"
#include "displays/ISystemInformation.h"
#include "linux/Logger.h"
#include "linux/ServiceManagerNotice.h"
#include "linux/XConnectionOrder.h"
#include "shell/ClassFactory.h"
#include "renderer/IService.h"

namespace {

std::mutex handler_mutex;
Tray::EventHandler event_handler; // guarded by handler_mutex

void log(ILogger::Level level, const std::string& text)
{
    if (auto logger = ClassFactory::instance_logger())
        logger->log_message(level, text);
}

struct Desktop {
    bool sdl_video = false;
    bool gtk = false;
};

// The X connection lost: the loop ends the process in order when the failing call could return
// (GTK's connection, on the main thread); anywhere else the process ends here and now.
std::thread::id main_thread;
Display* returnable_display = nullptr; // GTK's, set once on the main thread before the handler
std::atomic<bool> x_connection_lost{false};

[[noreturn]] void end_now()
{
    ClassFactory::stop_sentry();
    if (auto logger = ClassFactory::instance_logger())
        logger->flush();
    std::fflush(nullptr);
    _exit(0);
}

int on_x_io_error(Display* display)
{
    static std::atomic<bool> said{false};
    if (!said.exchange(true))
        log(ILogger::Critical, "The connection to the X server was lost: the service ends");
    if (display && display == returnable_display && std::this_thread::get_id() == main_thread) {
        x_connection_lost = true;
        return 0;
    }
    end_now();
}

// Returning lets the failing Xlib call return; the loop sees the flag at its next pass.
void on_x_io_exit(Display*, void*) {}

// Process-wide, so installed once SDL and GTK have set theirs.
void install_x_io_handler(bool gtk)
{
    main_thread = std::this_thread::get_id();
    if (gtk)
        if (GdkDisplay* shown = gdk_display_get_default(); shown && GDK_IS_X11_DISPLAY(shown)) {
            returnable_display = gdk_x11_display_get_xdisplay(shown);
            XSetIOErrorExitHandler(returnable_display, on_x_io_exit, nullptr);
        }
    XSetIOErrorHandler(on_x_io_error);
}

Desktop open_desktop()
{
    std::lock_guard order(x_connection_mutex());
    Desktop desktop;
    Display* display = XOpenDisplay(nullptr);
    if (!display) {
        log(ILogger::Info, "No X display: the main loop runs headless");
        return desktop;
    }
    XCloseDisplay(display);
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    desktop.sdl_video = SDL_InitSubSystem(SDL_INIT_VIDEO) == 0;
    if (!desktop.sdl_video)
        log(ILogger::Error, std::string("SDL video did not start: ") + SDL_GetError());
    gtk_disable_setlocale();
    desktop.gtk = gtk_init_check(nullptr, nullptr);
    if (!desktop.gtk)
        log(ILogger::Error, "GTK did not start on the X display");
    install_x_io_handler(desktop.gtk);
    return desktop;
}

// Opened once per process, by the first tray.
const Desktop& desktop()
{
    static const Desktop opened = open_desktop();
    return opened;
}

void drain_sdl_events()
{
    SDL_Event event;
    for (int i = 0; i < 64 && SDL_PollEvent(&event); ++i) {
        if (event.type == SDL_QUIT)
            continue; // the service ends only through its own exit path
        std::lock_guard lock(handler_mutex);
        if (event_handler)
            event_handler(&event);
    }
}

bool wait_for_end_signal(int descriptor, std::chrono::milliseconds timeout)
{
    if (descriptor < 0) {
        std::this_thread::sleep_for(timeout);
        return false;
    }
    pollfd watched {descriptor, POLLIN, 0};
    if (::poll(&watched, 1, static_cast<int>(timeout.count())) <= 0 || !(watched.revents & POLLIN))
        return false;
    signalfd_siginfo info {};
    if (::read(descriptor, &info, sizeof info) != static_cast<ssize_t>(sizeof info))
        return false;
    if (info.ssi_signo == SIGUSR2) {
        log(ILogger::Info, "Test stall: the main thread is held busy");
        std::this_thread::sleep_for(main_thread_stall_for_tests());
        return false;
    }
    log(ILogger::Info, "Signal " + std::to_string(info.ssi_signo) + " received: the service ends");
    notify_service_manager_stopping();
    return true;
}

// The terminal's one line once the service runs: where each server is bound (one that could not
// listen was told already and is left out) and where its log goes.
std::string serving_line(const std::map<std::string, std::string>& served)
{
    std::string line = "Veyra Kavrin " + VeyraKavrinVersion() + " serves";
    bool first = true;
    for (const char* what : {"REST", "events", "legacy", "IPC"}) {
        const auto found = served.find(what);
        if (found == served.end())
            continue;
        line += (first ? " " : ", ") + found->first + " " + found->second;
        first = false;
    }
    if (first)
        line += " nothing";
    std::string log_file = wide_to_utf8_lossy(next_timestamped_log_filename());
    if (log_file.rfind("~/", 0) == 0)
        log_file.replace(0, 1, user_home());
    return line + "; log: " + log_file;
}

// A listen on a server's own thread that has not ended by then is left out of the line.
constexpr auto kListenWait = std::chrono::seconds(2);

// The point where the service serves: every server's listen has ended (or had its bound).
void announce_serving()
{
    const auto served = served_listens(kListenWait);
    notify_service_manager("READY=1");
    if (terminal_notices_enabled())
        tell_terminal(serving_line(served));
}

TrayLoopParts platform_parts(int signal_descriptor)
{
    const Desktop opened = desktop();
    TrayLoopParts parts;
    parts.pump = [opened] {
        g_main_context_iteration(nullptr, FALSE);
        if (opened.sdl_video)
            drain_sdl_events();
        if (x_connection_lost)
            ClassFactory::end_process();
    };
    parts.wait_for_signal = [signal_descriptor](std::chrono::milliseconds timeout) {
        return wait_for_end_signal(signal_descriptor, timeout);
    };
    parts.end_asked = ClassFactory::arm_end_deadline;
    parts.ready = announce_serving;
    return parts;
}

// GTK's C frames must not see an exception.
void on_item_activate(GtkMenuItem*, gpointer data)
{
    auto* entry = static_cast<tray_menu*>(data);
    try {
        if (entry && entry->callback)
            entry->callback(entry);
    } catch (const std::exception& error) {
        log(ILogger::Error, std::string("Menu action failed: ") + error.what());
    } catch (...) {
        log(ILogger::Error, "Menu action failed with an unknown exception");
    }
}

std::string valid_label(const std::string& text)
{
    gchar* valid = g_utf8_make_valid(text.c_str(), static_cast<gssize>(text.size()));
    std::string label = valid;
    g_free(valid);
    return label;
}

// While the file chooser runs modally, the signal check and the main-thread work go on.
struct ModalPasses {
    std::shared_ptr<IService> service;
    int signal_descriptor;
};

gboolean run_modal_pass(gpointer data)
{
    auto* passes = static_cast<ModalPasses*>(data);
    try {
        if (wait_for_end_signal(passes->signal_descriptor, std::chrono::milliseconds(0))) {
            set_process_ending(true);
            passes->service->post_work_to_main_thread([] { throw VeyraFailure(); });
        }
        passes->service->do_main_thread_work();
    } catch (...) {
        log(ILogger::Error, "Main-thread work failed while the file chooser was open");
    }
    return G_SOURCE_CONTINUE;
}

} // namespace

std::chrono::milliseconds main_thread_stall_for_tests()
{
    const char* text = std::getenv("KAVRIN_TEST_MAIN_THREAD_STALL_MS");
    long long value = 0;
    if (text)
        std::from_chars(text, text + std::strlen(text), value);
    return std::chrono::milliseconds(std::clamp(value, 0LL, 60'000LL));
}

void Tray::set_event_handler(EventHandler handler)
{
    std::lock_guard lock(handler_mutex);
    event_handler = std::move(handler);
}

Tray::Tray(std::shared_ptr<IService> service, int signal_descriptor)
    : BaseTray(platform_parts(signal_descriptor), std::move(service)), signal_descriptor_(signal_descriptor)
{
    if (!desktop().gtk)
        return; // headless: the model is rebuilt but not shown
    std::wstring assets;
    if (auto information = ClassFactory::instance_system_information(); !information ||
        information->application_asset_path(assets) != Completion)
        assets.clear();
    auto record = current_menu();
    record->icon_path = wide_to_utf8_lossy(assets) + kIconFile;
    // The icon by its full path: with a theme path set, the indicator crashes in its idle work.
    auto* indicator = app_indicator_new("veyra-kavrin", assets.empty() ? "tray-icon" : record->icon_path.c_str(),
                                        APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
    app_indicator_set_title(indicator, "Veyra Kavrin");
    indicator_ = indicator;
    install_menu(*record);
}

Tray::~Tray()
{
    if (indicator_)
        g_object_unref(indicator_);
}

GtkWidget* Tray::build_menu(tray_menu* entries)
{
    GtkWidget* menu = gtk_menu_new();
    for (tray_menu* entry = entries; entry && !entry->text.empty(); ++entry) {
        GtkWidget* item = nullptr;
        if (entry->text == kTraySeparator) {
            item = gtk_separator_menu_item_new();
        } else if (entry->checked) {
            item = gtk_check_menu_item_new_with_label(valid_label(entry->text).c_str());
            gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), TRUE); // before "activate" is bound
        } else {
            item = gtk_menu_item_new_with_label(valid_label(entry->text).c_str());
        }
        gtk_widget_set_sensitive(item, entry->disabled == 0);
        if (entry->submenu)
            gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), build_menu(entry->submenu.get()));
        else if (entry->callback)
            g_signal_connect(item, "activate", G_CALLBACK(on_item_activate), entry);
        gtk_widget_show(item);
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    }
    return menu;
}

void Tray::install_menu(tray& record)
{
    if (!indicator_)
        return;
    // The indicator takes the new menu and lets the old one go, before the caller drops the
    // old record whose entries the old menu's items point at.
    app_indicator_set_menu(static_cast<AppIndicator*>(indicator_), GTK_MENU(build_menu(record.menu.get())));
}

void Tray::OnSetAutostart(tray_menu*)
{
    if (!desktop().gtk)
        return;
    GtkWidget* dialog = gtk_file_chooser_dialog_new("Set Autostart Playlist", nullptr, GTK_FILE_CHOOSER_ACTION_OPEN,
                                                    "_Cancel", GTK_RESPONSE_CANCEL, "_Open", GTK_RESPONSE_ACCEPT,
                                                    nullptr);
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, "Playlists (*.m3u, *.json)");
    gtk_file_filter_add_pattern(filter, "*.m3u");
    gtk_file_filter_add_pattern(filter, "*.json");
    gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(dialog), filter);
    const std::string folder = wide_to_utf8_lossy(Settings::default_settings_folder());
    gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), folder.c_str());

    ModalPasses passes{service(), signal_descriptor_};
    const guint timer = g_timeout_add(static_cast<guint>(kPassWait.count()), run_modal_pass, &passes);
    const gint response = gtk_dialog_run(GTK_DIALOG(dialog));
    g_source_remove(timer);
    gchar* chosen = response == GTK_RESPONSE_ACCEPT ? gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog)) : nullptr;
    gtk_widget_destroy(dialog);
    if (!chosen)
        return; // cancelled: nothing stored
    const std::string path = chosen;
    g_free(chosen);
    if (!g_utf8_validate(path.c_str(), static_cast<gssize>(path.size()), nullptr)) {
        log(ILogger::Error, "Autostart playlist refused: its path is not UTF-8");
        return;
    }
    if (auto settings = ClassFactory::instance_settings())
        settings->set_autostart_playlist(ISystemInformation::kFirstMakerDisplay, L"Autostart from Tray",
                                         utf8_to_wide_lossy(path));
}

void Tray::OnClearAutostart(tray_menu*)
{
    if (auto settings = ClassFactory::instance_settings())
        settings->set_autostart_playlist(ISystemInformation::kFirstMakerDisplay, L"", L"");
}

// The tray's exit and every other end (a verb, the X server gone) come through here; a signal
// told the manager already.
void Tray::OnExit(tray_menu* entry)
{
    notify_service_manager_stopping();
    BaseTray::OnExit(entry);
}

Results Tray::teardown_process()
{
    notify_service_manager_stopping();
    return BaseTray::teardown_process();
}
