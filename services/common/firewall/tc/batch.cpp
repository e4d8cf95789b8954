// Running blocks of dependent tc commands, one process per command or batched. A batch
// cannot skip a command because an earlier line failed (`-force` only goes on), so it runs
// in stages: stage n holds the n-th step of every block still going, and a block whose step
// failed drops out before its next stage. A rebuild of any size is then as many processes
// as its longest block has steps, and ends as the single commands would.
#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "common/base/command.hpp"
#include "common/base/text.hpp"
#include "common/firewall/tc.hpp"
#include "common/firewall/tc/internal.hpp"

namespace taluvex::tc::internal {

namespace {

// Each command is well within a millisecond in a batch; the allowance covers a slow board.
constexpr std::chrono::milliseconds PER_BATCH_LINE{10};

// tc splits a batch line at white space and reads quotes, "#" and "\" itself, so a word
// holding one of them cannot be written as itself. Our words never do: addresses, numbers
// and checked interface names.
bool fits_batch_line(const std::string& word) {
  return !word.empty() && word.find_first_of(" \t\r\n\v\f\"'#\\") == std::string::npos;
}

// tc -force -batch reports each failed line as its messages followed by
// "Command failed -:<line>". Lines of successful commands before it are kernel warnings
// ("Warning: sch_htb: quantum ..."), which a failing command does not print.
struct BatchReport {
  std::vector<std::pair<std::size_t, std::string>> failures;  // line number, its text
  std::string trailing;  // text after the last report (a batch that ended early)
};

BatchReport parse_batch_errors(const std::string& err) {
  static constexpr std::string_view marker = "Command failed -:";
  BatchReport report;
  std::vector<std::string> pending;
  for (const std::string& line : text::split(err, '\n')) {
    if (line.starts_with(marker)) {
      std::size_t number = 0;
      const std::string_view digits = text::strip(std::string_view(line).substr(marker.size()));
      const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
      if (ec == std::errc() && end == digits.data() + digits.size()) {
        report.failures.emplace_back(number, std::string(text::strip(text::join(pending, "\n"))));
      }
      pending.clear();
    } else if (!line.starts_with("Warning:")) {
      pending.push_back(line);
    }
  }
  report.trailing = text::strip(text::join(pending, "\n"));
  return report;
}

Outcome failure_of(const Step& step, const std::string& text) {
  if (step.ignore_existing && is_ignorable(text)) return std::nullopt;
  return "tc failed: " + text;
}

// One tc process for the steps; an outcome per step.
std::vector<Outcome> run_batch(const std::vector<const Step*>& steps) {
  std::vector<Outcome> outcomes(steps.size());
  std::vector<std::size_t> step_of_line{0};  // batch lines count from 1
  std::string input;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const auto bad =
        std::find_if_not(steps[i]->args.begin(), steps[i]->args.end(), fits_batch_line);
    if (bad != steps[i]->args.end()) {
      outcomes[i] = "tc failed: argument cannot be batched: " + text::repr(*bad);
      continue;
    }
    input += text::join(steps[i]->args, " ") + "\n";
    step_of_line.push_back(i);
  }
  const std::size_t lines = step_of_line.size() - 1;
  if (lines == 0) return outcomes;

  const std::vector<std::string> argv{TC_BIN, "-force", "-batch", "-"};
  logger()->debug("tc: {} ({} commands)", text::join(argv, " "), lines);
  for (std::size_t n = 1; n <= lines; ++n) {
    logger()->debug("tc batch -:{}: {}", n, text::join(steps[step_of_line[n]]->args, " "));
  }
  const command::Result r =
      command::run(argv, {.timeout = TC_TIMEOUT + PER_BATCH_LINE * lines, .input = input});

  std::vector<bool> reported(lines + 1, false);
  const BatchReport report = parse_batch_errors(r.err);
  for (const auto& [number, message] : report.failures) {
    if (number < 1 || number > lines) continue;
    reported[number] = true;
    const std::size_t i = step_of_line[number];
    outcomes[i] = failure_of(*steps[i], message);
  }
  // tc ends a batch with status 1 when lines failed. Anything else (a time-out, a signal, a
  // missing program, an exit without a report) leaves the unreported lines unknown: they
  // count as failed, so a caller never takes them for done.
  const bool complete = r.exit_code == 0 || (r.exit_code == 1 && !report.failures.empty());
  if (complete) return outcomes;
  const std::string reason = unfinished_reason(r).value_or(
      "tc failed: " + (report.trailing.empty() ? r.error : report.trailing));
  for (std::size_t n = 1; n <= lines; ++n) {
    if (!reported[n]) outcomes[step_of_line[n]] = reason;
  }
  return outcomes;
}

std::vector<Outcome> run_single(const std::vector<Block>& blocks) {
  std::vector<Outcome> outcomes(blocks.size());
  for (std::size_t b = 0; b < blocks.size(); ++b) {
    try {
      for (const Step& step : blocks[b]) run_tc(step.args, step.ignore_existing);
    } catch (const TcError& e) {
      outcomes[b] = e.what();
    }
  }
  return outcomes;
}

std::vector<Outcome> run_staged(const std::vector<Block>& blocks) {
  std::vector<Outcome> outcomes(blocks.size());
  for (std::size_t stage = 0;; ++stage) {
    std::vector<std::size_t> members;
    std::vector<const Step*> steps;
    for (std::size_t b = 0; b < blocks.size(); ++b) {
      if (outcomes[b] || stage >= blocks[b].size()) continue;
      members.push_back(b);
      steps.push_back(&blocks[b][stage]);
    }
    if (members.empty()) return outcomes;
    const std::vector<Outcome> results = run_batch(steps);
    for (std::size_t k = 0; k < members.size(); ++k) outcomes[members[k]] = results[k];
  }
}

}  // namespace

std::vector<Outcome> run_blocks(const std::vector<Block>& blocks, Mode mode) {
  return mode == Mode::single ? run_single(blocks) : run_staged(blocks);
}

}  // namespace taluvex::tc::internal
