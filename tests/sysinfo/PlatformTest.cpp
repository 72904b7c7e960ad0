/*
 * Runs the platform classes against real SDL and the real display server in place of fakes. What
 * is attached differs between machines, so the tests compare against a count or list taken at run
 * time and not against fixed values.
 */
#include <gtest/gtest.h>

#include <SDL2/SDL.h>

#include "SysinfoFakes.h"
#include "displays/MonitorValidation.h"
#include "linux/JoystickList.h"
#include "linux/SystemInformation.h"

namespace {

// A joystick SDL itself simulates, so the real list is exercised without a device.
class VirtualJoystick {
public:
    explicit VirtualJoystick(const char* name)
    {
        SDL_VirtualJoystickDesc desc{};
        // SDL checks this field to know the layout of the struct and refuses a description without
        // it.
        desc.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
        desc.type = SDL_JOYSTICK_TYPE_GAMECONTROLLER;
        desc.naxes = 2;
        desc.nbuttons = 4;
        desc.name = name;
        device_index = SDL_JoystickAttachVirtualEx(&desc);
    }
    ~VirtualJoystick()
    {
        // A failed attach leaves a negative index, and then there is nothing to detach.
        if (device_index >= 0)
            SDL_JoystickDetachVirtual(device_index);
    }
    int device_index = -1;
};

std::vector<std::string> listed(IJoystickList& list)
{
    std::vector<std::string> names;
    const int count = list.count();
    for (int i = 0; i < count; ++i)
        names.push_back(list.name(i).value_or("<none>"));
    return names;
}

} // namespace

TEST(JoystickList, ListsHotPluggedJoysticksByName)
{
    JoystickList list;
    // The machine may have joysticks of its own, so later lists are compared with this one.
    const std::vector<std::string> before = listed(list);
    {
        // The inner scope detaches the joystick before the last listing, and the same list object
        // must notice both changes.
        VirtualJoystick joystick("Lumastra Calibration Controller");
        ASSERT_GE(joystick.device_index, 0) << SDL_GetError();
        std::vector<std::string> now = listed(list);
        ASSERT_EQ(now.size(), before.size() + 1);
        EXPECT_NE(std::find(now.begin(), now.end(), "Lumastra Calibration Controller"), now.end());
        EXPECT_EQ(list.name(static_cast<int>(now.size()) + 5), std::nullopt);
    }
    EXPECT_EQ(listed(list), before);
}

class X11SystemInformation : public sysfake::SysinfoTest {};

// The platform class on the display server the tests run under: whatever is attached, every
// query agrees with the count, and the resources lie beside the executable.
TEST_F(X11SystemInformation, RealDisplaysAnswerConsistently)
{
    SystemInformation info;
    EXPECT_TRUE(info.has_polled_monitors());
    unsigned count = 0;
    ASSERT_EQ(info.monitor_count(count), Completion);
    for (unsigned i = 0; i < count; ++i) {
        int x, y;
        unsigned width = 0, height = 0;
        EXPECT_EQ(info.monitor_rect(i, x, y, width, height, false), Completion);
        EXPECT_GT(width, 0u);
        std::string name;
        EXPECT_EQ(info.monitor_name(i, name, false), Completion);
    }
    // The count itself is the first index out of range. With no display attached the loop is
    // skipped and index 0 must be refused.
    int x, y;
    unsigned width, height;
    EXPECT_EQ(info.monitor_rect(count, x, y, width, height, false), ErrorInParams);
    EXPECT_EQ(info.poll_monitors(), Completion);
    EXPECT_EQ(info.monitor_state_broadcast_to_orchestrations(false), Completion);

    std::wstring path;
    ASSERT_EQ(info.application_asset_path(path), Completion);
    // Guards the substr below: the ending has 11 characters, and for a shorter path the unsigned
    // subtraction would wrap around and substr would throw.
    ASSERT_GE(path.size(), std::wstring(L"/Resources/").size());
    EXPECT_EQ(path.substr(path.size() - 11), L"/Resources/");
}
