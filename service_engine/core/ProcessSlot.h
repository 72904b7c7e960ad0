#pragma once
// One process-wide object that lower layers reach: the one put in place, else the one its maker
// makes on first use. The composition root installs the makers; without one the slot stays empty.
// Thread: any; one recursive mutex guards the object and the maker (recursive: a maker may reach
// its own slot, as a service reaches itself from its final_construct).
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

template <class T>
class ProcessSlot {
public:
    using Maker = std::function<std::shared_ptr<T>()>;

    explicit ProcessSlot(Maker maker = {}) : maker_(std::move(maker)) {}
    ProcessSlot(const ProcessSlot&) = delete;
    ProcessSlot& operator=(const ProcessSlot&) = delete;

    // The object in place; never makes one.
    std::shared_ptr<T> get()
    {
        std::lock_guard lock(mutex_);
        return object_;
    }
    // The object in place, else the one the maker makes now (under the lock, so once); empty
    // without a maker or when it made none.
    std::shared_ptr<T> instance()
    {
        std::lock_guard lock(mutex_);
        if (!object_ && maker_)
            object_ = maker_();
        return object_;
    }
    // Puts `object` in place (empty releases); the one replaced is released after the lock, since
    // its destructor may join threads that use this slot.
    void set(std::shared_ptr<T> object)
    {
        {
            std::lock_guard lock(mutex_);
            std::swap(object_, object);
        }
        object.reset();
    }
    void set_maker(Maker maker)
    {
        std::lock_guard lock(mutex_);
        maker_ = std::move(maker);
    }
    Maker maker()
    {
        std::lock_guard lock(mutex_);
        return maker_;
    }

private:
    std::recursive_mutex mutex_;
    std::shared_ptr<T> object_; // guarded by mutex_
    Maker maker_;               // guarded by mutex_
};
