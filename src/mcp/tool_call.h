#pragma once

#include <string_view>

#include "catalogue/catalogue.h"
#include "json/json.h"
#include "localapi/call_settings.h"
#include "localapi/local_api_call.h"

namespace velquoran {

// A tools/call result: the text as velquoran-cli prints it, the reply object when there is
// one, and isError exactly when velquoran-cli would end with a status other than 0.
JsonValue tool_result(std::string text, bool is_error, const JsonValue* structured);

// The result for what a Local API call gave.
JsonValue tool_result_of_call(const LocalApiCallResult& call);

// Runs tool `name` of `catalogue` (or client-version) with `arguments` as the request body, the
// port found as velquoran-cli finds it. A readable `cancel_fd` abandons the call (see
// LocalApiRequest). `name` must be a known tool.
JsonValue run_tool(const CommandCatalogue& catalogue, const CallSettings& settings,
                   std::string_view name, const JsonObject& arguments, int cancel_fd);

}  // namespace velquoran
