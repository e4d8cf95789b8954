// fmt, with its formatting engine taken from libfmt instead of compiled again into every file
// that logs. spdlog's logging calls fmt::detail::vformat_to<char> directly; fmt 9 builds that
// instance into libfmt but does not declare it extern, so each file that logged compiled the
// whole engine again: about seven seconds a file in the sanitized build. Include this wherever
// spdlog is: the compiler instantiates at the end of the file, so the declaration holds from
// anywhere in it.
#pragma once

#include <fmt/format.h>

#if FMT_VERSION >= 90000 && FMT_VERSION < 100000 && !defined(FMT_HEADER_ONLY)
FMT_BEGIN_NAMESPACE
namespace detail {
extern template FMT_API void vformat_to<char>(
    buffer<char>& buf, basic_string_view<char> fmt,
    basic_format_args<FMT_BUFFER_CONTEXT(type_identity_t<char>)> args, locale_ref loc);
}  // namespace detail
FMT_END_NAMESPACE
#endif
