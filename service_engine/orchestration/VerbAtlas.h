#pragma once
// The registry of verbs that clients run by name, and the helpers every verb shares to read
// its arguments and write its reply.
//
// Threads: `execute` holds the atlas's one plain mutex for the whole verb, so verbs run one at
// a time whichever thread calls, but for a wait a verb makes under a `WaitOutside`; a verb must
// never call `execute` itself.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/Results.h"
#include "core/Variant.h"

using Verb = std::function<Results(const VariantMap& in, VariantMap& out)>;

class Orchestration;

class VerbAtlas {
public:
    virtual ~VerbAtlas() = default;
    // Stores the verb under the name, replacing one of that name: always 0.
    virtual Results add(std::wstring name, Verb verb);
    // The verb's own result; 10 with `out` untouched for an unknown (case-sensitive) name. An
    // exception of the verb passes through with the mutex released.
    virtual Results execute(std::wstring name, const VariantMap& in, VariantMap& out);
    // The registered names, in order.
    std::vector<std::wstring> names();

    // Made by a verb around a wait for another thread that touches nothing the atlas guards:
    // other verbs run meanwhile, and the verb takes the mutex again at the scope's end. Outside
    // a verb run by `execute` it does nothing.
    class WaitOutside {
    public:
        WaitOutside();
        ~WaitOutside();
        WaitOutside(const WaitOutside&) = delete;
        WaitOutside& operator=(const WaitOutside&) = delete;

    private:
        std::unique_lock<std::mutex>* held_;
    };

private:
    std::mutex mutex_;
    std::map<std::wstring, Verb> verbs_;
};

// Argument readers. They read the member of the type asked for without looking at the tag; a
// Variant without a scalar payload reads as 0, false or empty.
namespace verb_args {
bool has(const VariantMap& in, const std::wstring& key);
std::wstring wide(const VariantMap& in, const std::wstring& key);
std::string narrow(const VariantMap& in, const std::wstring& key);
int int32(const VariantMap& in, const std::wstring& key);
bool flag(const VariantMap& in, const std::wstring& key);
float float32(const VariantMap& in, const std::wstring& key);
// True when every key is present.
bool has_all(const VariantMap& in, std::initializer_list<const wchar_t*> keys);
} // namespace verb_args

// Writes `value` under `key`, the entry named like its key (the JSON form writes each entry
// under its own name).
void put_entry(VariantMap& bag, const std::wstring& key, const Variant& value);
// A reply payload that is a map holding only "message".
Variant message_payload(const std::wstring& message);
// The reply envelope of `status` for orchestration `id` (no "orchestration" key for an empty
// id), with the payload when one is given. Returns Completion, as a verb that replied does.
Results verb_reply(VariantMap& out, const std::wstring& id, Results status, const Variant* payload = nullptr);
// The same with a payload holding only "message".
Results verb_reply_message(VariantMap& out, const std::wstring& id, Results status, const std::wstring& message);
// The orchestration whose GUID the bag's "orchestration" holds; without one, the reply is
// UnknownOrchestration (for that id when `echo_id`, else for none) and the answer empty.
std::shared_ptr<Orchestration> orchestration_or_reply(const VariantMap& in, VariantMap& out, bool echo_id);
