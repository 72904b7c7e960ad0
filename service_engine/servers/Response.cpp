/*
 * Builds the whole reply in the constructor: a JSON object gathers the fields the command calls
 * for, is encoded once to CBOR, and is then dropped, leaving only the bytes. Version, devices and
 * opt-out go in only when there is no error; the error code goes in every time. The Add methods
 * write into reply_, so they can run only before the constructor releases it.
 */
#include "servers/Response.h"

#include <nlohmann/json.hpp>

#include "core/Helpers.h"
#include "displays/DeviceTables.h"
#include "displays/ICalibration.h"
#include "displays/ISystemInformation.h"
#include "displays/ProcessSystemInformation.h"

struct Response::Reply {
    nlohmann::json object = nlohmann::json::object(); // std::map keys: byte order
    std::shared_ptr<Message> message;
};

namespace {

// Describes one display. A query that fails or gives an unusable value falls back to a default, so
// the record has the same keys for each display.
nlohmann::json device_record(ISystemInformation& information, unsigned index)
{
    nlohmann::json record = nlohmann::json::object();
    record["index"] = index;
    std::string name;
    information.monitor_name(index, name, false);
    record["hwid"] = name;
    QVTHWVersion version = thirdparty;
    // The version indexes the two tables below, so a failed query or a value outside them becomes
    // thirdparty.
    if (information.monitor_hw(index, version) != Completion || version < 0 || version >= QVTHWVersionCount)
        version = thirdparty;
    const char* quilt = QVTDefaultQuiltSettings[version];
    // Parsing with exceptions off yields a discarded value on bad or empty text; that is no
    // object, so the record gets {}.
    nlohmann::json default_quilt = nlohmann::json::parse(quilt ? quilt : "", nullptr, false);
    record["defaultQuilt"] = default_quilt.is_object() ? default_quilt : nlohmann::json::object();
    record["hardwareVersion"] = QVTHWVersionNames[version] ? QVTHWVersionNames[version] : "";
    record["state"] = "ok";
    std::shared_ptr<ICalibration> calibration;
    const nlohmann::json* handle = nullptr;
    if (information.monitor_read_calibration(index, calibration, false) == Completion && calibration)
        handle = calibration->native_handle();
    // Without a calibration object the member is an empty string, not null or {}.
    record["calibration"] = handle && handle->is_object() ? *handle : nlohmann::json("");
    int x = 0, y = 0;
    unsigned width = 0, height = 0;
    information.monitor_rect(index, x, y, width, height, false);
    record["windowCoords"] = nlohmann::json::array({x, y});
    return record;
}

} // namespace

Response::Response(MSG_error error, std::shared_ptr<Message> message) : reply_(std::make_unique<Reply>())
{
    reply_->message = std::move(message);
    const auto& m = reply_->message;
    // A null message counts as no command, so its reply carries just the error code.
    const MSG_command_type command = m ? m->command : MSG_no_command;
    if (error == MSG_error_none) {
        if (command == MSG_info || command == MSG_init) {
            AddVersion();
            AddInfo();
        } else if (command == MSG_optout) {
            AddIsOptOut();
        }
    }
    // The code also indexes error_type_strings, so anything outside 0 to 7 is reported as
    // MSG_error_bad_command; 9, say, takes that path.
    const int code = error >= 0 && error < 8 ? error : MSG_error_bad_command;
    reply_->object["error"] = static_cast<std::uint8_t>(code);
    // The text is added when either the message or its client asks for debug.
    if (m && (m->debug || (m->client && m->client->debug)))
        reply_->object["errmsg"] = error_type_strings[code];
    nlohmann::json::to_cbor(reply_->object, bytes_);
    reply_.reset();
}

// Defined here, where Reply is complete, because unique_ptr needs the full type to delete it.
Response::~Response() = default;

void Response::AddVersion() { reply_->object["version"] = VeyraKavrinVersion(); }

void Response::AddIsOptOut() { reply_->object["optout"] = false; }

void Response::AddInfo()
{
    // Stays an empty array when there is no system information, so "devices" is present either
    // way.
    nlohmann::json devices = nlohmann::json::array();
    if (const auto information = process_system_information()) {
        unsigned count = 0;
        information->monitor_count(count);
        for (unsigned index = 0; index < count; ++index) {
            // The index in a record is the system's monitor index, so the list may skip numbers
            // when other makers' displays are attached.
            bool made = false;
            if (information->monitor_is_made_by_veyra(index, made, false) == Completion && made)
                devices.push_back(device_record(*information, index));
        }
    }
    reply_->object["devices"] = std::move(devices);
}
