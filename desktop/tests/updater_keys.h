#pragma once
// Minisign key pairs made for one test run with the real minisign tool; no key is kept anywhere.

#include <sodium.h>
#include <sys/wait.h>

#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>

#include "support/files.h"

namespace corvane::updater::testing_keys {

inline std::string base64(std::string_view bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);
  return out;
}

struct KeyPair {
  std::shared_ptr<corvane::testing::ScratchDir> dir;
  std::string public_box;  // Base64 of the public-key file, as the configuration carries it

  // The Base64 box of minisign's signature file for `file`.
  std::string sign(std::string_view file, bool legacy) const {
    auto path = dir->path() / "file";
    corvane::testing::put_file(path, file);
    std::string cmd = "minisign -S -q " + std::string(legacy ? "-l " : "") + "-s '" +
                      (dir->path() / "key.sec").string() + "' -m '" + path.string() + "' -x '" +
                      (dir->path() / "file.sig").string() + "' </dev/null >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("minisign -S failed");
    return base64(corvane::testing::file_text(dir->path() / "file.sig"));
  }
};

inline KeyPair make_key_pair() {
  KeyPair pair{std::make_shared<corvane::testing::ScratchDir>(), {}};
  std::string cmd = "minisign -G -W -p '" + (pair.dir->path() / "key.pub").string() + "' -s '" +
                    (pair.dir->path() / "key.sec").string() + "' </dev/null >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("minisign -G failed");
  pair.public_box = base64(corvane::testing::file_text(pair.dir->path() / "key.pub"));
  return pair;
}

}  // namespace corvane::updater::testing_keys
