#pragma once
// Firmware-version query over the display's command HID interface. Runs on the caller's thread
// (the hardware-polling thread); hidapi access goes through IHidApi and its process lock.
#include <memory>
#include <string>

#include "displays/HidTransport.h"

class HID {
public:
    static constexpr unsigned short kFirmwareVendorId = 0x05DF;
    static constexpr unsigned short kFirmwareProductId = 0x16C0;

    // The firmware version text of the first matching interface, or an empty text. `serial`
    // may be null; `ivrel` selects the command that model understands.
    static std::string GetFirmwareVersion(unsigned short vendor_id, unsigned short product_id,
                                          const wchar_t* serial, bool ivrel);
    static std::string GetFirmwareVersion(IHidApi& hid, unsigned short vendor_id, unsigned short product_id,
                                          const wchar_t* serial, bool ivrel);
};

// The first enumerated interface with that identity that is not a consumer control (usage page
// 12) and whose serial equals `serial` when one is given; null when none opens.
std::unique_ptr<IHidDevice> hid_open_ignore_consumer_controls(IHidApi& hid, unsigned short vendor_id,
                                                              unsigned short product_id, const wchar_t* serial);

// One command exchange each ("FVER" and "VERG"); an empty text for a null device or no answer.
std::string GetFirmwareVersion(IHidDevice* device);
std::string GetFirmwareVersionIvrel(IHidDevice* device);
