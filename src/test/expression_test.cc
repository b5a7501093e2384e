// Unit tests of the evaluator run in a child process: inputs beyond what the
// kernel passes to a new program (a 1 MiB operand, a million nested groups)
// and the move of the pending-construct stack from static to heap storage.
#include "src/test/expression.h"

#include <gtest/gtest.h>

#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

namespace {

struct outcome {
  int status;
  std::string err;
};

// Runs evaluate_operands on {"test", operands...} in a child process.
outcome evaluate_in_child(const std::vector<std::string>& list) {
  std::vector<std::string> args = {"test"};
  args.insert(args.end(), list.begin(), list.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int err[2];
  if (pipe(err) != 0) return {-1, "pipe"};
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    close(err[0]);
    dup2(err[1], 2);
    int status = evaluate_operands(static_cast<int>(args.size()), argv.data());
    fflush(stderr);
    _exit(status);
  }
  close(err[1]);
  outcome result{-1, ""};
  char buffer[65536];
  ssize_t n;
  while ((n = read(err[0], buffer, sizeof buffer)) > 0) result.err.append(buffer, n);
  close(err[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

// depth groups around "x -a y", each group optionally negated.
std::vector<std::string> nested(size_t depth, bool negated, const std::string& y) {
  std::vector<std::string> list;
  for (size_t i = 0; i < depth; ++i) {
    if (negated) list.push_back("!");
    list.push_back("(");
  }
  list.insert(list.end(), {"x", "-a", y});
  list.insert(list.end(), depth, ")");
  return list;
}

TEST(Evaluator, NestingAtAnyDepth) {
  for (size_t depth : {1, 2, 3, 20, 63, 64, 65, 200, 1000000}) {
    EXPECT_EQ(evaluate_in_child(nested(depth, false, "y")).status, 0) << depth;
    EXPECT_EQ(evaluate_in_child(nested(depth, false, "")).status, 1) << depth;
    int negated_true = depth % 2 ? 1 : 0;
    EXPECT_EQ(evaluate_in_child(nested(depth, true, "y")).status, negated_true) << depth;
  }
}

TEST(Evaluator, UnclosedDeepNesting) {
  std::vector<std::string> list = nested(1000000, false, "y");
  list.pop_back();
  outcome r = evaluate_in_child(list);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err.substr(r.err.find(": ")), ": ')' expected\n");
}

TEST(Evaluator, MegabyteOperands) {
  std::mt19937 rng(7);
  std::string plain(1 << 20, 'a');
  std::string bytes;
  for (size_t i = 0; i < (1u << 20); ++i) bytes.push_back(static_cast<char>(1 + rng() % 255));
  EXPECT_EQ(evaluate_in_child({plain}).status, 0);
  EXPECT_EQ(evaluate_in_child({plain, "=", plain}).status, 0);
  EXPECT_EQ(evaluate_in_child({bytes, "!=", plain}).status, 0);
  EXPECT_EQ(evaluate_in_child({"-l", bytes, "-eq", "1048576"}).status, 0);
  EXPECT_EQ(evaluate_in_child({"-e", plain}).status, 1);
  std::string digits(1 << 20, '7');
  EXPECT_EQ(evaluate_in_child({digits, "-gt", "-" + digits}).status, 0);
  EXPECT_EQ(evaluate_in_child({digits, "-eq", "000" + digits}).status, 0);
  for (const auto& list : std::vector<std::vector<std::string>>{
           {"x", bytes}, {bytes, "-eq", "1"}, {bytes, bytes, bytes}, {"-t", bytes}}) {
    outcome r = evaluate_in_child(list);
    EXPECT_EQ(r.status, 2);
    ASSERT_FALSE(r.err.empty());
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1);  // one line: the quoting escapes newlines
  }
}

}  // namespace
