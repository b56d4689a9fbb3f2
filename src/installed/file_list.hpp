#pragma once

// The list of every file of a version, as the publisher puts it on the server
// beside the archives: each file's path, size, SHA-256 and the archive whose
// entry of that name holds it. The launcher keeps the installed version's list
// in the game folder (fileListName) and checks the folder against it at every
// start. Files that no list names are never looked at.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/records.hpp"

struct ListedFile {
  std::string name;    // as the list gives it, with "/" separators
  std::string target;  // cleaned, with the platform's separator: where it lies
  std::int64_t size = 0;
  std::string sha256;  // 64 lowercase hex digits
  std::string archive;
  // A file the game or the player changes (settings): it comes back when it
  // is missing and is otherwise never compared.
  bool isMutable = false;
};

struct FileList {
  std::string version;
  std::vector<ListedFile> files;
};

// Where a manifest record says the list of its version is.
struct FileListReference {
  std::string name;
  std::string sha256;
};

// The most bytes a list may have: a body that goes on past it is refused as a
// malformed one is, before more of it is held.
inline constexpr std::size_t fileListCeiling = 64 * 1024 * 1024;

// Decodes a list. Refuses a document that is not valid JSON of the list's
// shape, and a list with a path that leaves the game folder, names the state
// file or one of the launcher's own files, or comes twice.
Error decodeFileList(std::string_view document, FileList& out);

// The SHA-256 of the bytes, as 64 lowercase hex digits.
std::string sha256Hex(std::string_view bytes);

// The reference to the list of `version` that this run's manifests give: the
// latest.json record it installed the client from (null when it installed
// none), else the first record of updates.json that leads to that version and
// names a list.
std::optional<FileListReference> fileListReference(const std::string& version, const Latest* installedFrom,
                                                   const Updates& updates);

// The list of the installed version. The kept copy serves while the
// reference names it by its digest (or names none); a list the reference
// names anew is fetched, checked against its digest, decoded and kept. A list
// that is refused gets one ERROR line. Nothing when no list describes this
// version.
std::optional<FileList> installedFileList(const std::string& version,
                                          const std::optional<FileListReference>& reference);

// The list that a reference names, fetched and checked against its digest,
// decoded, and refused unless it lists `version`; body holds its bytes. The
// list is not kept.
Error fetchFileList(const std::string& version, const FileListReference& reference, FileList& out,
                    std::string& body);

// Keeps the list's bytes in the game folder, for the version now installed.
Error keepFileList(std::string_view body);

// The kept list, when it lists `version`.
std::optional<FileList> keptFileList(const std::string& version);
