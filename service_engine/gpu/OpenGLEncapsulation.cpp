/*
 * Expands the entry list into a compile-time array of group numbers and names and checks that
 * array with static assertions, so adding or dropping an entry stops the build until the expected
 * counts are changed too. At run time only the extension lookup remains, which reads the stored
 * map without altering it.
 */
#include "gpu/OpenGLEncapsulation.h"

#include <cstddef>
#include <iterator>
#include <string_view>

namespace {

// The table's shape, checked at compile time: the count of each group, the order of the
// groups, the entries at each group's ends, and the alphabetical order of groups 4 and 5.
struct EntryInfo {
    int group;
    std::string_view name;
};

// The three macros keep just the group and the stringised name, so list order becomes array order;
// return types and parameters are not checked here.
constexpr EntryInfo kEntries[] = {
#define KAVRIN_GL_PLATFORM(group, ret, name, params) {group, #name},
#define KAVRIN_GL_FORWARD(group, ret, name, params, args) {group, #name},
#define KAVRIN_GL_NOOP(group, ret, name, params, neutral) {group, #name},
#include "gpu/OpenGLEncapsulationEntries.h"
#undef KAVRIN_GL_PLATFORM
#undef KAVRIN_GL_FORWARD
#undef KAVRIN_GL_NOOP
};

constexpr std::size_t group_size(int group)
{
    std::size_t count = 0;
    for (const auto& entry : kEntries)
        count += entry.group == group ? 1 : 0;
    return count;
}

constexpr bool groups_follow_each_other()
{
    for (std::size_t i = 1; i < std::size(kEntries); ++i)
        if (kEntries[i].group < kEntries[i - 1].group)
            return false;
    return true;
}

// Compares neighbours only, which suffices because the groups are contiguous. The strict
// comparison also rejects a name listed twice in a row.
constexpr bool group_is_alphabetical(int group)
{
    for (std::size_t i = 1; i < std::size(kEntries); ++i)
        if (kEntries[i].group == group && kEntries[i - 1].group == group && !(kEntries[i - 1].name < kEntries[i].name))
            return false;
    return true;
}

constexpr bool group_ends_are(int group, std::string_view first, std::string_view last)
{
    std::size_t begin = 0;
    while (begin < std::size(kEntries) && kEntries[begin].group != group)
        ++begin;
    // Index of the group's last entry: group 2 begins at 7 and holds 27, so 7 + 27 - 1 = 33.
    const std::size_t end = begin + group_size(group) - 1;
    return end < std::size(kEntries) && kEntries[begin].name == first && kEntries[end].name == last;
}

static_assert(std::size(kEntries) == 436);
// These counts add up to 436, so no entry can carry a group number outside 1 to 6.
static_assert(group_size(1) == 7 && group_size(2) == 27 && group_size(3) == 52 && group_size(4) == 42 &&
              group_size(5) == 294 && group_size(6) == 14);
static_assert(groups_follow_each_other());
static_assert(group_is_alphabetical(4) && group_is_alphabetical(5));
static_assert(group_ends_are(1, "RendererVendor", "GenerateTextureMipmap"));
static_assert(group_ends_are(2, "GetVertexAttribiv", "DispatchCompute"));
static_assert(group_ends_are(3, "GenBuffers", "GetAttribLocation"));
static_assert(group_ends_are(4, "BindTexture", "Viewport"));
static_assert(group_ends_are(5, "Accum", "VertexPointer"));
static_assert(group_ends_are(6, "BindBufferBase", "SwapInterval"));

} // namespace

bool OpenGLEncapsulation::IsExtensionSupported(const std::string& name) const
{
    // Uses find because operator[] would insert a missing name and cannot be called on a const
    // map.
    const auto found = extensions_.find(name);
    return found != extensions_.end() && found->second;
}
