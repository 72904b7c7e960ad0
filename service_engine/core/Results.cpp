/*
 * Turns a status code into its name, using its number as an index into a table.
 */
#include "core/Results.h"

#include <array>

std::wstring ResultsToWString(Results result)
{
    // The order must follow the enum: 4 finds L"Aborted". A new code needs its entry here.
    static const std::array<const wchar_t*, 16> names = {
        L"Completion", L"Pending", L"Failure", L"NotImplemented", L"Aborted", L"FileNotFound",
        L"InvalidCast", L"ErrorInParams", L"Incomplete", L"InTeardown", L"VerbNotFound",
        L"UnknownOrchestration", L"UnknownWork", L"UnknownPlaylist", L"ObjectDeleted", L"FramesExhausted"};
    const auto index = static_cast<int>(result);
    if (index < 0 || index >= static_cast<int>(names.size()))
        return L"UnknownResult";
    return names[static_cast<size_t>(index)];
}
