#pragma once
// A hold that keeps the computer from idle sleep for as long as the object lives. Owners keep it
// as shared_ptr<IDisableSystemSleep> and end the hold by dropping it.
class IDisableSystemSleep {
public:
    virtual ~IDisableSystemSleep() = default;
};
