/*
 * Groups a pass's rows into bounded pieces, keeps the on-disk mark of an unfinished billing, and
 * reads what is still active after the writes. write_in_pieces drives the mark and read_still
 * around its transactions, while write_decisions calls pieces_of first. The mark is a file holding
 * one time as text, so it outlives the process that left it.
 */
#include "session/pieces.hpp"

#include <cerrno>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <system_error>

#include "common/base/atomic_file.hpp"
#include "common/base/files.hpp"
#include "common/base/text.hpp"
#include "session/logger.hpp"

namespace taluvex::session {

std::vector<std::vector<std::size_t>> pieces_of(const std::vector<std::string>& macs,
                                                std::size_t bound) {
  // Clients keep the order of their first row. With bound 3, the MACs A, B, A, "", B give the
  // clients {0,2}, {1,4}, {3} and the pieces {0,2}, {1,4,3}.
  std::vector<std::vector<std::size_t>> clients;
  std::map<std::string, std::size_t> client_of;
  for (std::size_t i = 0; i < macs.size(); ++i) {
    if (macs[i].empty()) {
      clients.push_back({i});
      continue;
    }
    const auto [it, added] = client_of.try_emplace(macs[i], clients.size());
    if (added) clients.emplace_back();
    clients[it->second].push_back(i);
  }
  std::vector<std::vector<std::size_t>> pieces;
  for (std::vector<std::size_t>& rows : clients) {
    if (pieces.empty() || pieces.back().size() + rows.size() > bound) pieces.emplace_back();
    pieces.back().insert(pieces.back().end(), rows.begin(), rows.end());
  }
  return pieces;
}

std::optional<std::int64_t> BillingMark::unfinished() const {
  std::string content;
  try {
    content = files::read_all(path_);
  } catch (const std::system_error& e) {
    // Only a missing file means that no billing is owed; any other read error goes to the caller.
    if (e.code().value() == ENOENT) return std::nullopt;
    throw;
  }
  const std::optional<std::int64_t> stamp = text::parse_int(content);
  if (!stamp) throw std::runtime_error("billing mark " + path_ + " holds no time");
  return stamp;
}

void BillingMark::leave(std::int64_t stamp) const {
  atomic_file::write(path_, std::to_string(stamp) + "\n", 0600);
}

void BillingMark::clear() const {
  std::error_code ec;
  // Removing a file that is not there sets no error, so clearing twice is harmless.
  std::filesystem::remove(path_, ec);
  if (ec) throw std::system_error(ec, "removing " + path_);
}

void read_still(SQLite::Database& conn, PieceWrites& out) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    try {
      out.still = read_still_active(conn);
      return;
    } catch (const std::exception& e) {
      if (attempt == 0) continue;
      logger()->error(
          "what is still active not read after the writes ({}): the pass's own reading stands "
          "in for it",
          e.what());
      out.still_unread = true;
      if (!out.failure) out.failure = std::current_exception();
    }
  }
}

}  // namespace taluvex::session
