#pragma once
// Stand-ins for what an orchestration talks to: playlists, event sinks, and a system
// information over scripted displays that reaches the registered orchestrations.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "Eventually.h"
#include "IdlePlaylist.h"
#include "ProxyDrain.h"
#include "RegistryEventHost.h"
#include "StepService.h"
#include "displays/BaseSystemInformation.h"
#include "core/Helpers.h"
#include "displays/Calibration.h"
#include "media/IPlaylist.h"
#include "orchestration/IOrchestrationEventSink.h"
#include "orchestration/Orchestration.h"
#include "orchestration/VerbAtlas.h"
#include "shell/ClassFactory.h"

namespace orchtest {

using FakePlaylist = testsupport::IdlePlaylist;

// Keeps every text it is handed. `on_event` runs first, on the delivering thread, and may
// throw (the text is then not kept) or block.
class RecordingSink : public IOrchestrationEventSink {
public:
    Results broadcast_across_sink(const std::string& json) override
    {
        std::function<void(const std::string&)> hook;
        {
            std::lock_guard lock(mutex_);
            hook = on_event;
        }
        if (hook)
            hook(json);
        std::lock_guard lock(mutex_);
        texts_.push_back(json);
        return answer;
    }
    std::vector<std::string> texts()
    {
        std::lock_guard lock(mutex_);
        return texts_;
    }
    // The texts whose "event" is `event`.
    std::vector<std::string> texts_of(const std::string& event)
    {
        std::vector<std::string> out;
        for (auto& text : texts())
            if (text.find("\"value\":\"" + event + "\"") != std::string::npos)
                out.push_back(text);
        return out;
    }
    size_t count()
    {
        std::lock_guard lock(mutex_);
        return texts_.size();
    }
    bool wait_for(size_t n) { return testsupport::eventually([&] { return count() >= n; }); }
    void set_hook(std::function<void(const std::string&)> hook)
    {
        std::lock_guard lock(mutex_);
        on_event = std::move(hook);
    }

    Results answer = Completion;

private:
    std::mutex mutex_;
    std::function<void(const std::string&)> on_event; // guarded by mutex_
    std::vector<std::string> texts_;                   // guarded by mutex_
};

using testsupport::drain;

using testsupport::RegistryEventHost;

struct ScriptedDisplay {
    std::string name;
    bool maker = false;
    QVTHWVersion hw = thirdparty;
    RECT rect; // top, left, bottom, right
    nv::vec2<float> scale{1.0f, 1.0f};
    MonitorOrientation orientation = MonitorOrientation0;
    unsigned bit_depth = 32;
    // A maker display's calibration; empty: one matching its rectangle.
    std::shared_ptr<ICalibration> calibration = nullptr;
};

// A calibration for a panel of that size.
inline std::shared_ptr<ICalibration> panel_calibration(int width, int height)
{
    const std::string json = "{\"pitch\":{\"value\":50},\"slope\":{\"value\":-7},\"center\":{\"value\":0.1},"
                             "\"screenW\":{\"value\":" + std::to_string(width) + "},\"screenH\":{\"value\":" +
                             std::to_string(height) + "},\"invView\":{\"value\":1},\"DPI\":{\"value\":324},"
                             "\"viewCone\":{\"value\":40},\"flipSubp\":{\"value\":0},\"flipImageX\":{\"value\":0},"
                             "\"flipImageY\":{\"value\":0}}";
    auto calibration = std::make_shared<Calibration>(json, "");
    EXPECT_FALSE(calibration->parse_failed());
    return calibration;
}

inline std::shared_ptr<Monitors> scripted_monitors(const std::vector<ScriptedDisplay>& displays)
{
    auto monitors = std::make_shared<Monitors>();
    monitors->count = displays.size();
    for (const auto& d : displays) {
        monitors->product_ids.push_back("4660");
        monitors->rects.push_back(d.rect);
        monitors->names.push_back(d.name);
        monitors->edids.emplace_back();
        monitors->maker_flags.push_back(d.maker);
        monitors->hw_versions.push_back(d.hw);
        std::shared_ptr<ICalibration> calibration = d.calibration;
        if (d.maker && !calibration)
            calibration = panel_calibration(d.rect.right - d.rect.left, d.rect.bottom - d.rect.top);
        monitors->calibrations.push_back(d.maker ? calibration : nullptr);
        monitors->scales.push_back(d.scale);
        monitors->orientations.push_back(d.orientation);
        monitors->bit_depths.push_back(d.bit_depth);
    }
    return monitors;
}

inline std::shared_ptr<ISystemInformation> system_information_built_by(
    std::function<std::shared_ptr<Monitors>(std::vector<std::shared_ptr<ICalibration>>)> build)
{
    SystemInformationParts<Monitors> parts;
    parts.build_snapshot = std::move(build);
    parts.event_host = std::make_shared<RegistryEventHost>();
    return std::make_shared<BaseSystemInformation<Monitors>>(std::move(parts));
}

// The real system information over a fixed set of displays; its broadcasts reach the
// registered orchestrations. A maker display's calibration matches its rectangle.
inline std::shared_ptr<ISystemInformation> scripted_system_information(const std::vector<ScriptedDisplay>& displays)
{
    return system_information_built_by([monitors = scripted_monitors(displays)](auto) { return monitors; });
}

// The same over displays that the test changes between polls.
inline std::shared_ptr<ISystemInformation>
changing_system_information(std::shared_ptr<const std::vector<ScriptedDisplay>> displays)
{
    return system_information_built_by([displays](auto) { return scripted_monitors(*displays); });
}

// Leaves the process registry and the system information as it found them: empty.
class RegistryTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        for (const auto& orchestration : ClassFactory::instanced_orchestrations())
            ClassFactory::remove_orchestration(orchestration->GUID(), OrchestrationByGUID);
        ClassFactory::set_system_information(nullptr);
    }
    // What a client entering `name` does.
    static std::shared_ptr<Orchestration> enter(const std::wstring& name, Results* initialized = nullptr)
    {
        auto orchestration = ClassFactory::instance_orchestration(name, OrchestrationByName);
        const Results result = orchestration->initialize(name);
        if (initialized)
            *initialized = result;
        orchestration->addref_client();
        return orchestration;
    }
    // What a client leaving by GUID does: the clients left, or -1 when none matched.
    static int exit(const std::wstring& guid)
    {
        const auto orchestration = ClassFactory::instance_orchestration(guid, OrchestrationByGUID);
        if (!orchestration)
            return -1;
        const int left = orchestration->release_client();
        if (left == 0) {
            EXPECT_EQ(ClassFactory::remove_orchestration(guid, OrchestrationByGUID), Completion);
        }
        return left;
    }
};

using testsupport::StepService;

// A bag as the routes build it.
struct Bag {
    VariantMap map;
    Bag& w(const std::wstring& key, const std::wstring& value)
    {
        put_entry(map, key, Variant(value, key));
        return *this;
    }
    Bag& u(const std::wstring& key, unsigned value)
    {
        put_entry(map, key, Variant(value, key));
        return *this;
    }
    Bag& i(const std::wstring& key, int value)
    {
        put_entry(map, key, Variant(value, key));
        return *this;
    }
    Bag& b(const std::wstring& key, bool value)
    {
        put_entry(map, key, Variant(value, key));
        return *this;
    }
    Bag& f(const std::wstring& key, float value)
    {
        put_entry(map, key, Variant(value, key));
        return *this;
    }
    Bag& n(const std::wstring& key, const std::string& value)
    {
        put_entry(map, key, Variant(value, key));
        return *this;
    }
    Bag without(const std::wstring& key) const
    {
        Bag copy = *this;
        copy.map.erase(key);
        return copy;
    }
};

inline std::string json(const Variant& v)
{
    std::wstring text;
    Variant::json_stringify(v, text);
    return wide_to_utf8_lossy(text);
}

} // namespace orchtest
