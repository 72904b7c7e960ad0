#pragma once
// The JSON form of a Variant as a JSON object, for code that composes larger documents.
// Kept apart from Variant.h so that the JSON library stays out of every file that uses values.
#include <nlohmann/json.hpp>

#include "core/Variant.h"

// Adds "name" (the variant's, or `name` when given), "type" and "value" to `object`; a tag
// with no JSON form adds nothing. Members are held sorted by name. Throws
// nlohmann::json::type_error when a STRING member is not valid UTF-8, and the utfcpp
// exceptions when a WSTRING member is not valid Unicode.
void jsoncons_variant_json_stringify(const Variant& v, nlohmann::json& object, const wchar_t* name = nullptr);
