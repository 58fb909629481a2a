#include "server/node/request_file.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "server/node/renderer.hpp"
#include "server/node/test_env.hpp"
#include "support/files.hpp"
#include "support/test_dir.hpp"

namespace tolvek {
namespace {

namespace fs = std::filesystem;

TEST(RequestFileText, KeepsEveryByteOfTargetHeadersAndBody) {
  HttpRequest request;
  request.method = "POST";
  request.target = "/api/echo?q=\xFF&a=1";
  request.headers = {{"Host", "example.test:3000"}, {"X-Raw", "c\xE9\x01"}, {"Cookie", "a=1; b=\"x\""}};
  request.body = std::string("{\"n\":1}\n\0\xFF", 11);
  // Target and header bytes become one character each (U+00FF for 0xFF); the body follows the
  // line feed untouched, line feeds and NUL included.
  EXPECT_EQ(request_file_text(request),
            "{\"method\":\"POST\",\"target\":\"/api/echo?q=\xC3\xBF&a=1\",\"headers\":[[\"Host\",\"example.test:3000\"],"
            "[\"X-Raw\",\"c\xC3\xA9\\u0001\"],[\"Cookie\",\"a=1; b=\\\"x\\\"\"]]}\n" +
                std::string("{\"n\":1}\n\0\xFF", 11));
}

TEST(RequestFile, IsPrivateHoldsTheTextAndGoesAwayWithTheObject) {
  fs::path where;
  {
    auto file = RequestFile::write(std::string("body\0bytes", 10));
    ASSERT_TRUE(file) << file.error().message();
    where = file->path();
    struct stat info {};
    ASSERT_EQ(::stat(where.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(read_file(where), std::string("body\0bytes", 10));
    RequestFile moved(std::move(*file));  // the moved-from object removes nothing
    EXPECT_TRUE(fs::exists(where));
  }
  EXPECT_FALSE(fs::exists(where));
}

TEST(RunRenderer, HandsTheRequestOverInAFileNamedByTheEnvironmentAndRemovesItAfterwards) {
  // The command line stays as the caller built it; the file is the only way in.
  RendererCommand command{"sh", {"-c", "printf '%s|' \"$#\" \"$TOLVEK_REQUEST_FILE\"; cat \"$TOLVEK_REQUEST_FILE\"", "sh"}, {}};
  command.request = "{}\nthe body";
  const auto output = test_env::run_blocking(run_renderer(command, "Failed to start Node for API route rendering"));
  ASSERT_TRUE(output) << output.error().text();
  const std::string text = output->stdout_text;
  const auto first = text.find('|');
  const auto second = text.find('|', first + 1);
  ASSERT_NE(second, std::string::npos) << text;
  EXPECT_EQ(text.substr(0, first), "0");
  EXPECT_EQ(text.substr(second + 1), "{}\nthe body");
  const fs::path file = text.substr(first + 1, second - first - 1);
  EXPECT_TRUE(file.filename().string().starts_with("tolvek-request-")) << file;
  EXPECT_FALSE(fs::exists(file));

  // Without request data no variable is set.
  const auto bare = test_env::run_blocking(
      run_renderer(RendererCommand{"sh", {"-c", "printf '[%s]' \"$TOLVEK_REQUEST_FILE\""}, {}}, "unused"));
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->stdout_text, "[]");
}

// A warm worker gets the request as the bytes after its job's line: no request file is written
// and no variable names one. This worker answers with both, as it saw them.
TEST(RunRenderer, HandsAWarmWorkerTheRequestAfterTheJobLineWithoutAFile) {
  TestDir runtime;
  runtime.write("runtime/worker.mjs", R"(import { writeSync } from "node:fs";
let input = Buffer.alloc(0);
process.stdin.on("data", (chunk) => {
  input = Buffer.concat([input, chunk]);
  const end = input.indexOf(10);
  if (end === -1) return;
  const job = JSON.parse(input.subarray(0, end).toString());
  if (input.length < end + 1 + job.requestBytes) return;
  const out = Buffer.from(`${job.env.TOLVEK_REQUEST_FILE ?? "no file"}|${input.subarray(end + 1)}`);
  writeSync(1, JSON.stringify({ id: job.id, exitCode: 0, stdoutBytes: out.length, stderrBytes: 0 }) + "\n");
  writeSync(1, out);
  input = Buffer.alloc(0);
});
)");
  RendererCommand command{"node", {(runtime.path() / "runtime/api-renderer.mjs").string()}, {}};
  command.job = ApiJob{"root", "app/api/route.ts", "POST", "/api", {}};
  command.request = std::string("{}\nthe body\0\xFF", 13);
  const auto output = test_env::run_blocking(run_renderer(command, "Failed to start Node for API route rendering"));
  ASSERT_TRUE(output) << output.error().text();
  EXPECT_EQ(output->stdout_text, std::string("no file|{}\nthe body\0\xEF\xBF\xBD", 23));
}

}  // namespace
}  // namespace tolvek
