#pragma once

#include <string>
#include <string_view>

namespace velquoran {

// What velquoran-cli prints, written out once for the end-to-end tests: the texts themselves
// are what they check, so they spell them instead of taking the program's constants.

inline const std::string REQUEST_FAILED =
    "请求失败：请确认 Velquoran 主程序已启动、Local API 已就绪且已登录；若端口非默认，请使用 -p "
    "指定。\n";
inline const std::string READ_FAILED = "读取响应失败: error decoding response body\n";

// A successful reply as a server sends it, and as the program prints it.
inline const std::string OK_REPLY = R"({"msg":"成功","code":0})";
inline const std::string OK_PRINTED = "{\n  \"code\": 0,\n  \"msg\": \"成功\"\n}\n";

inline std::string timeout_object(int seconds) {
  return "{\n  \"code\": 408,\n  \"msg\": \"CLI request timeout after " + std::to_string(seconds) +
         "s. The Local API operation may still be running in Velquoran client.\"\n}\n";
}

inline std::string sending_failure(std::string_view url) {
  return REQUEST_FAILED + "error sending request for url (" + std::string(url) + ")\n";
}

}  // namespace velquoran
