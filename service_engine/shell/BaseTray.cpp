#include "shell/BaseTray.h"

#include "core/VeyraException.h"
#include "shell/IService.h"

BaseTray::BaseTray(TrayLoopParts parts, std::shared_ptr<IService> service)
    : parts_(std::move(parts)), service_(std::move(service))
{
}

int BaseTray::go_modal()
{
    int pass = 0;
    bool autostart_done = false;
    bool announced = false;
    while (!teardown_) {
        if (parts_.pump)
            parts_.pump();
        if (++pass == kMenuPasses) {
            pass = 0;
            if (parts_.update_menu)
                parts_.update_menu();
            if (!autostart_done)
                autostart_done = service_->autostart_playlists() == Completion;
        }
        if (parts_.wait_for_signal && parts_.wait_for_signal(kPassWait))
            service_->post_work_to_main_thread([] { throw VeyraFailure(); });
        try {
            service_->do_main_thread_work();
        } catch (const VeyraFailure&) {
            break;
        }
        if (!announced) {
            announced = true;
            if (parts_.ready)
                parts_.ready();
        }
    }
    return 0;
}

Results BaseTray::teardown_process()
{
    teardown_ = true;
    return InTeardown;
}
