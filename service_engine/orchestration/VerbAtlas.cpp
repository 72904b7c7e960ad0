/*
 * Runs named verbs under one mutex and gives them shared means to read arguments and build
 * replies. `execute` locks, copies the verb out and publishes its lock in a thread-local pointer,
 * through which a `WaitOutside` made deeper in the same call releases and retakes that lock. The
 * argument readers turn a missing key into zero or empty, so a verb that must tell the two apart
 * asks `has` or `has_all` first. A reply is built in the `out` map, with the payload entered
 * before the standard results.
 */
#include "orchestration/VerbAtlas.h"

#include <cstring>
#include <utility>

#include "orchestration/Orchestration.h"
#include "orchestration/ProcessOrchestrations.h"

Results VerbAtlas::add(std::wstring name, Verb verb)
{
    std::lock_guard lock(mutex_);
    verbs_[std::move(name)] = std::move(verb);
    return Completion;
}

namespace {
// The atlas lock of the verb this thread runs, for its WaitOutside.
thread_local std::unique_lock<std::mutex>* running_verb_lock = nullptr;
} // namespace

Results VerbAtlas::execute(std::wstring name, const VariantMap& in, VariantMap& out)
{
    std::unique_lock lock(mutex_);
    const auto found = verbs_.find(name);
    if (found == verbs_.end())
        return VerbNotFound;
    // A copy: while the verb waits outside, `add` may replace the stored one.
    const Verb verb = found->second;
    // Declared after `lock`, so it is destroyed first and the pointer never outlives the lock it
    // names, even when the verb throws. It puts back the previous value instead of null, which
    // keeps an enclosing `execute` of another atlas on this thread intact.
    struct Running {
        std::unique_lock<std::mutex>* outer;
        ~Running() { running_verb_lock = outer; }
    } running{std::exchange(running_verb_lock, &lock)};
    return verb(in, out);
}

VerbAtlas::WaitOutside::WaitOutside() : held_(running_verb_lock)
{
    if (held_)
        held_->unlock();
}

VerbAtlas::WaitOutside::~WaitOutside()
{
    // Blocks until a verb that got in meanwhile ends or waits outside itself, because the rest of
    // this verb relies on holding the mutex again.
    if (held_)
        held_->lock();
}

std::vector<std::wstring> VerbAtlas::names()
{
    std::lock_guard lock(mutex_);
    std::vector<std::wstring> result;
    for (const auto& [name, verb] : verbs_)
        result.push_back(name);
    return result;
}

namespace verb_args {
namespace {

const Variant* find(const VariantMap& in, const std::wstring& key)
{
    const auto found = in.find(key);
    return found == in.end() ? nullptr : &found->second;
}

// Up to `size` leading payload bytes, zero-filled past what the payload holds.
template <typename T>
T scalar(const VariantMap& in, const std::wstring& key)
{
    T value{};
    const Variant* v = find(in, key);
    if (!v || !v->payload || v->payload_size == 0)
        return value;
    unsigned char bytes[sizeof(T)] = {};
    // The length is capped on both sides: for an int, a 1-byte payload fills the first byte and
    // leaves three zero, and an 8-byte one gives only its first four.
    std::memcpy(bytes, v->payload, v->payload_size < sizeof(T) ? v->payload_size : sizeof(T));
    std::memcpy(&value, bytes, sizeof(T));
    return value;
}

} // namespace

bool has(const VariantMap& in, const std::wstring& key) { return in.find(key) != in.end(); }

std::wstring wide(const VariantMap& in, const std::wstring& key)
{
    const Variant* v = find(in, key);
    return v ? v->wstring_value : std::wstring();
}

std::string narrow(const VariantMap& in, const std::wstring& key)
{
    const Variant* v = find(in, key);
    return v ? v->string_value : std::string();
}

int int32(const VariantMap& in, const std::wstring& key) { return scalar<int>(in, key); }

// Only the lowest bit of the first payload byte counts: 1 and 3 read as true, 2 as false.
bool flag(const VariantMap& in, const std::wstring& key) { return (scalar<unsigned char>(in, key) & 1u) != 0; }

float float32(const VariantMap& in, const std::wstring& key) { return scalar<float>(in, key); }

bool has_all(const VariantMap& in, std::initializer_list<const wchar_t*> keys)
{
    for (const wchar_t* key : keys)
        if (!has(in, key))
            return false;
    return true;
}

} // namespace verb_args

void put_entry(VariantMap& bag, const std::wstring& key, const Variant& value)
{
    bag[key] = Variant(value, key);
}

Variant message_payload(const std::wstring& message)
{
    VariantMap map;
    put_entry(map, L"message", Variant(message, L"message"));
    return Variant(map, L"payload");
}

Results verb_reply(VariantMap& out, const std::wstring& id, Results status, const Variant* payload)
{
    if (payload)
        put_entry(out, L"payload", *payload);
    Orchestration::standard_results(id, status, out);
    // The status travels in `out`; a Failure reply therefore still returns Completion, which says
    // only that the verb answered.
    return Completion;
}

std::shared_ptr<Orchestration> orchestration_or_reply(const VariantMap& in, VariantMap& out, bool echo_id)
{
    const std::wstring id = verb_args::wide(in, L"orchestration");
    auto orchestration = process_orchestration(id, OrchestrationByGUID);
    // An empty result means the reply is already written, so the calling verb has only to return
    // Completion.
    if (!orchestration)
        verb_reply(out, echo_id ? id : std::wstring(), UnknownOrchestration);
    return orchestration;
}

Results verb_reply_message(VariantMap& out, const std::wstring& id, Results status, const std::wstring& message)
{
    const Variant payload = message_payload(message);
    return verb_reply(out, id, status, &payload);
}
