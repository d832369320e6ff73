// Standard input, output and error of a program's code, run inside a fuzz
// target: while a Streams lives, the stdin, stdout and stderr streams are
// in-memory ones (the descriptors stay as they are, so libFuzzer's and the
// sanitizers' reports still reach the terminal).
#pragma once

#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "fuzz/check.h"

class Streams {
 public:
  explicit Streams(std::string input) : input_(std::move(input)) {
    saved_in_ = stdin;
    saved_out_ = stdout;
    saved_err_ = stderr;
    // fmemopen refuses an empty buffer; an empty input reads as /dev/null.
    FILE* in = input_.empty() ? fopen("/dev/null", "r") : fmemopen(input_.data(), input_.size(), "r");
    FILE* out = open_memstream(&out_buf_, &out_size_);
    FILE* err = open_memstream(&err_buf_, &err_size_);
    FUZZ_CHECK(in && out && err, "cannot make the in-memory streams");
    stdin = in;
    stdout = out;
    stderr = err;
  }
  ~Streams() { finish(); }
  Streams(const Streams&) = delete;
  Streams& operator=(const Streams&) = delete;

  // Restores the process's streams; out() and err() then hold what was written.
  void finish() {
    if (done_) return;
    done_ = true;
    fclose(stdin);
    fclose(stdout);
    fclose(stderr);
    stdin = saved_in_;
    stdout = saved_out_;
    stderr = saved_err_;
    out_.assign(out_buf_, out_size_);
    err_.assign(err_buf_, err_size_);
    free(out_buf_);
    free(err_buf_);
  }
  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }

 private:
  std::string input_;
  FILE* saved_in_;
  FILE* saved_out_;
  FILE* saved_err_;
  char* out_buf_ = nullptr;
  size_t out_size_ = 0;
  char* err_buf_ = nullptr;
  size_t err_size_ = 0;
  bool done_ = false;
  std::string out_, err_;
};
