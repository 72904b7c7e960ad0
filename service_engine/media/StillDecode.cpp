#include "media/StillDecode.h"

#include <atomic>

#include "core/ProxyThreadedObject.h"
#include "gpu/Image.h"

namespace {

// A decode's turn on the worker: dropped unrun (the process's end stopped the worker first), it
// still ends the decode, so that nobody waits for it for ever.
struct Turn {
    std::weak_ptr<StillDecode> decode;
    ~Turn()
    {
        if (const auto held = decode.lock())
            held->finish(nullptr, Aborted); // nothing once it ran
    }
};

// The decodes started and not ended.
struct Count {
    std::mutex mutex;
    std::condition_variable changed;
    size_t under_way = 0; // mutex
};

std::atomic<bool> decoding_where_asked{false};

// Never destroyed: a decode dropped unrun by the worker as the process exits still counts.
Count& count()
{
    static Count& counted = *new Count;
    return counted;
}

void count_by(int step)
{
    auto& c = count();
    {
        std::lock_guard lock(c.mutex);
        c.under_way = step > 0 ? c.under_way + 1 : c.under_way - 1;
    }
    c.changed.notify_all();
}

// One worker for every still: a decode is bounded by the pixel budget, and the pictures of one
// at a time are what the process holds beside those it shows.
ProxyThreadedObject& decode_worker()
{
    static ProxyThreadedObject worker;
    return worker;
}

} // namespace

StillDecode::StillDecode(Work work) : work_(std::move(work)) {}

StillDecode::~StillDecode()
{
    if (!done_) // let go before its turn
        count_by(-1);
}

std::shared_ptr<StillDecode> StillDecode::start(Work work)
{
    auto decode = std::make_shared<StillDecode>(std::move(work));
    count_by(1);
    if (decoding_where_asked) {
        decode->run();
        return decode;
    }
    auto turn = std::make_shared<Turn>();
    turn->decode = decode;
    const Results queued = decode_worker().execute_on_proxy_thread([turn] {
        bool ended = false;
        if (const auto held = turn->decode.lock()) // not let go before its turn
            ended = held->settle(held->decoded());
        // Counted as ended only once the worker's hold is gone: one let go while it ran has
        // dropped its picture by then.
        if (ended)
            count_by(-1);
    });
    if (queued != Pending) // the process is ending
        decode->finish(nullptr, Aborted);
    return decode;
}

void StillDecode::run()
{
    if (settle(decoded()))
        count_by(-1);
}

StillDecode::Result StillDecode::decoded()
{
    Results code = Failure;
    std::shared_ptr<Image> picture;
    try {
        picture = work_(code);
    } catch (...) {
        picture.reset();
        code = Failure;
    }
    if (picture)
        code = Completion;
    return {std::move(picture), code};
}

void StillDecode::finish(std::shared_ptr<Image> picture, Results code)
{
    if (settle({std::move(picture), code}))
        count_by(-1);
}

bool StillDecode::settle(Result result)
{
    {
        std::lock_guard lock(mutex_);
        if (done_)
            return false;
        picture_ = std::move(result.picture);
        code_ = result.code;
        done_ = true;
    }
    finished_.notify_all();
    return true;
}

void StillDecode::decode_where_asked(bool value) { decoding_where_asked = value; }

size_t StillDecode::under_way()
{
    auto& c = count();
    std::lock_guard lock(c.mutex);
    return c.under_way;
}

bool StillDecode::wait_until_none_under_way(std::chrono::milliseconds bound)
{
    auto& c = count();
    std::unique_lock lock(c.mutex);
    return c.changed.wait_for(lock, bound, [&] { return c.under_way == 0; });
}

bool StillDecode::done() const
{
    std::lock_guard lock(mutex_);
    return done_;
}

bool StillDecode::wait(std::chrono::milliseconds bound)
{
    std::unique_lock lock(mutex_);
    return finished_.wait_for(lock, bound, [this] { return done_; });
}

std::shared_ptr<Image> StillDecode::take(Results& code)
{
    std::lock_guard lock(mutex_);
    code = picture_ ? Completion : code_;
    if (!picture_)
        return nullptr;
    code_ = Failure;
    return std::move(picture_);
}
