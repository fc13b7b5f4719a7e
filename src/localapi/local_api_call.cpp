#include "localapi/local_api_call.h"
// PLACEHOLDER
std::string build_local_api_url(std::string_view, std::string_view, std::string_view) {
  return "PLACEHOLDER";
}
LocalApiCallResult call_local_api(const LocalApiRequest&) {
  return RunOutcome(std::unexpected(std::string("PLACEHOLDER")));
}
