// Logging set-up shared by every service: lines on standard output in the form
// "2026-01-02 03:04:05,678 INFO message", level from TALUVEX_LOG_LEVEL (default INFO).
#pragma once

#include <spdlog/spdlog.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace taluvex::log {

// DEBUG, INFO, WARNING (WARN), ERROR, CRITICAL (FATAL), NOTSET, in any case.
std::optional<spdlog::level::level_enum> parse_level(std::string_view name);

// Reads TALUVEX_LOG_LEVEL and installs the format on every logger. On an unknown level it
// writes the reason to standard error and returns false; the caller exits non-zero before
// doing anything else. with_name adds the logger's name before the message ("name: message").
bool setup(bool with_name = false);

// The named logger ("taluvex-coin", "common.settings_store"), created on first use with the
// shared sink, format and level.
std::shared_ptr<spdlog::logger> get(const std::string& name);

// Sends every logger's lines to one more sink as well (existing loggers and those made
// later), for instance to keep the lines of a run in memory.
void add_sink(const spdlog::sink_ptr& sink);
void remove_sink(const spdlog::sink_ptr& sink);

}  // namespace taluvex::log
