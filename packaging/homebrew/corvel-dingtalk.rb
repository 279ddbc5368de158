# Homebrew formula for corvel-dingtalk, built from a release tarball with Homebrew's libraries.
# Put it in a tap (brew tap-new <user>/corvel; cp this file "$(brew --repository <user>/corvel)/Formula/")
# and set `homepage`, `url` and `sha256` to where the release is published and its tarball
# (`git archive --prefix=corvel-dingtalk-VERSION/ vVERSION | gzip`; `shasum -a 256` of it). `make test`
# checks its syntax only (ruby -c): no macOS machine builds it here.
class CorvelDingtalk < Formula
  desc "Fleet's DingTalk robot: sends, records received messages, drains them exactly once"
  homepage "https://example.invalid/corvel-dingtalk"
  url "https://example.invalid/corvel-dingtalk/corvel-dingtalk-0.2.0.tar.gz"
  sha256 "0000000000000000000000000000000000000000000000000000000000000000"

  depends_on "cmake" => :build
  depends_on "ninja" => :build
  # Its headers only: the program loads libpq at run time, and only for a PostgreSQL journal
  # (`brew install libpq` then; it is found in Homebrew's prefix).
  depends_on "libpq" => :build
  depends_on "nlohmann-json" => :build
  depends_on "boost"
  depends_on "fmt"
  depends_on "openssl@3"
  depends_on "spdlog"
  depends_on "sqlite"

  def install
    args = %W[
      -DCORVEL_BUILD_TESTS=OFF
      -DCMAKE_PREFIX_PATH=#{Formula["openssl@3"].opt_prefix};#{Formula["libpq"].opt_prefix};#{Formula["sqlite"].opt_prefix}
    ]
    system "cmake", "-S", ".", "-B", "build", "-G", "Ninja", *args, *std_cmake_args
    system "cmake", "--build", "build", "--target", "corvel-dingtalk", "corvel_dingtalk_completions"
    # The program, its manual page, and the completions where Homebrew's bash, zsh and fish look:
    # share/bash-completion/completions, share/zsh/site-functions, share/fish/vendor_completions.d.
    system "cmake", "--install", "build"
  end

  def caveats
    <<~EOS
      To run `corvel-dingtalk listen` as a launchd agent: corvel-dingtalk service install
      For a PostgreSQL journal (CORVEL_DINGTALK_JOURNAL): brew install libpq
    EOS
  end

  test do
    assert_match version.to_s, shell_output("#{bin}/corvel-dingtalk version")
    assert_match "corvel-dingtalk", shell_output("#{bin}/corvel-dingtalk completions zsh")
  end
end
