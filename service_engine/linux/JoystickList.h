#pragma once
// The attached joysticks through SDL2. Holds a reference on SDL's joystick subsystem for its
// lifetime. Used by the hardware poll; SDL locks its joystick list itself.
#include "displays/BaseSystemInformation.h"

class JoystickList final : public IJoystickList {
public:
    JoystickList();
    ~JoystickList() override;
    JoystickList(const JoystickList&) = delete;
    JoystickList& operator=(const JoystickList&) = delete;

    int count() override;
    std::optional<std::string> name(int index) override;

private:
    bool initialised_ = false;
};
