#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The state file's record. The zero record (both texts empty, both flags
// false) is what every failed read yields.
struct Game {
  std::string Path;
  std::string Version;
  bool KeepDownloads = false;
  bool NoLaunch = false;
};

// The record of latest.json: the archive of the complete current client.
struct Latest {
  std::string Version;
  std::string File;
  std::string Checksum;
  std::string Server;
  // SHA-256 of the archive, 64 lowercase hex digits. Read only by a launcher
  // built with release keys; never logged.
  std::string Sha256;
  // The list of this version's files on the server (a name relative to the
  // base URL, as File is) and its SHA-256. Never logged. (Initialised here,
  // so that records written out field by field may leave them out.)
  std::string Files{};
  std::string FilesSha256{};
  // The archive's length in bytes, -1 when the manifest gives none. A
  // download never writes past it. Never logged.
  std::int64_t Size = -1;
};

// One update: moves an installation from AppliesTo to Version.
struct UpdateRecord {
  std::string AppliesTo;
  std::string Version;
  std::string File;
  std::string Patchnotes;
  std::string Checksum;
  std::string Server;
  bool Enabled = false;
  // As in Latest.
  std::string Sha256;
  std::string Files{};
  std::string FilesSha256{};
  // Paths, relative to the game folder with "/" separators, of what the new
  // version no longer has: removed once the archive is extracted. A path that
  // ends in "/" names a folder, removed when nothing is left in it. Never
  // logged.
  std::vector<std::string> Remove{};
  // As in Latest.
  std::int64_t Size = -1;
  // The step's patch archive: its patches and the files it carries whole
  // (installed/patch_step.hpp). Its size (-1 when absent), MD5 and, for a
  // launcher built with release keys, SHA-256. Never logged.
  std::string PatchFile{};
  std::int64_t PatchSize = -1;
  std::string PatchChecksum{};
  std::string PatchSha256{};
};

// An element of updates.json; the record sits under its "update" key.
struct UpdateEntry {
  UpdateRecord Update;
};

// updates.json, in document order.
using Updates = std::vector<UpdateEntry>;
