// The list of a version's files: decoding it, fetching it by its digest, and
// keeping the installed version's copy in the game folder.

#include "installed/file_list.hpp"

#include <nlohmann/json.hpp>

#include <set>
#include <utility>

#include "base/settings.hpp"
#include "console/log.hpp"
#include "folder/first_write.hpp"
#include "folder/paths.hpp"
#include "platform/platform.hpp"
#include "transfer/bounded_body.hpp"
#include "transfer/digest.hpp"

namespace {

using Json = nlohmann::json;

// True only for exactly `length` characters of 0-9 and a-f, so an uppercase digit fails even
// though it would be valid hex.
bool isLowerHex(std::string_view text, std::size_t length) {
  if (text.size() != length) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The member's value when it is a string.
const std::string* textMember(const Json& object, const char* key) {
  // A missing member and a member of another JSON type both give nullptr. The pointer points into
  // `object` and is valid only while `object` lives.
  const auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return nullptr;
  return found->get_ptr<const std::string*>();
}

// Why a listed path may not be checked or written through a list, or nothing.
std::optional<std::string> pathRefusal(const std::string& name, const std::string& target) {
  // An empty name, a target of "." and a target outside the game folder are all refused with the
  // same message. The state file and the launcher's own files are compared through pathIdentity,
  // not as raw text.
  const char separator = platform::pathSeparator();
  if (name.empty() || target == "." || !targetInside(target, separator)) {
    return "the path \"" + name + "\" leaves the game folder";
  }
  if (platform::pathIdentity(target) == platform::pathIdentity(gameInfoFile) || isLauncherOwnFile(target)) {
    return "the path \"" + name + "\" names the launcher's own file";
  }
  return std::nullopt;
}

Error decodeEntry(const Json& item, std::size_t index, ListedFile& out) {
  // Every message carries the entry's index, so the first bad entry of a long list is named. The
  // checks run in order, and the first failure ends the decode.
  const std::string where = "file list: entry " + std::to_string(index) + ": ";
  if (!item.is_object()) return Error(where + "not an object");
  const std::string* path = textMember(item, "path");
  const std::string* sha256 = textMember(item, "sha256");
  const std::string* archive = textMember(item, "archive");
  const auto size = item.find("size");
  if (path == nullptr) return Error(where + "\"path\" is not a string");
  if (sha256 == nullptr || !isLowerHex(*sha256, 64)) {
    return Error(where + "\"sha256\" is not 64 lowercase hexadecimal digits");
  }
  if (archive == nullptr || archive->empty()) return Error(where + "\"archive\" is not a file name");
  if (Error refusal = checkDownloadPath(*archive)) return Error(where + refusal.message());
  // is_number_unsigned is false for negative integers and for floating-point values, so both -1
  // and 12.0 are refused here.
  if (size == item.end() || !size->is_number_unsigned()) {
    return Error(where + "\"size\" is not a whole number of bytes");
  }
  const auto bytes = size->get<std::uint64_t>();
  // ListedFile::size is signed 64-bit, so a value above INT64_MAX, though still a valid unsigned
  // JSON number, is refused rather than turned negative by the cast below.
  if (bytes > static_cast<std::uint64_t>(INT64_MAX)) return Error(where + "\"size\" is too large");
  // "mutable" may be absent, which means false; when present it must be a JSON boolean.
  const auto changing = item.find("mutable");
  if (changing != item.end() && !changing->is_boolean()) return Error(where + "\"mutable\" is not a boolean");

  out.name = *path;
  out.target = cleanEntryTarget(*path, platform::pathSeparator());
  // The path is judged only after cleaning, so the refusal looks at where the file would really
  // lie, not at how its name is spelled.
  if (auto refusal = pathRefusal(out.name, out.target)) return Error(where + *refusal);
  out.size = static_cast<std::int64_t>(bytes);
  out.sha256 = *sha256;
  out.archive = *archive;
  out.isMutable = changing != item.end() && changing->get<bool>();
  return {};
}

// A GET of the list with the limits of an archive download: a list of many
// files is no small document.
Error fetchList(const FileListReference& reference, std::string& body) {
  // The reference's name is appended to the server's base URL, so it must first pass the same
  // check as an archive name.
  if (Error refusal = checkDownloadPath(reference.name)) return refusal;
  platform::HttpRequest request;
  request.url = serverBaseURL() + reference.name;
  request.connectTimeout = archiveConnectLimit;
  request.stallTimeout = archiveStallLimit;
  BoundedBody sink(fileListCeiling, true);
  const platform::HttpResult result = platform::httpGet(request, sink);
  if (result.stage != platform::HttpStage::Done) return result.error;
  // Any status other than 200 is refused, even when the transfer itself reached Done.
  if (sink.status != 200) {
    return Error("the server answered " + reference.name + " with status " + std::to_string(sink.status));
  }
  body = std::move(sink.body);
  return {};
}

Error readKeptList(std::string& body) {
  platform::File file;
  if (Error error = platform::File::openRead(fileListName, file)) return error;
  char buffer[64 * 1024];
  for (;;) {
    std::size_t got = 0;
    if (Error error = file.read(buffer, sizeof buffer, got)) return error;
    if (got == 0) return {};
    // body.size() never exceeds fileListCeiling here, so the subtraction cannot wrap. For example,
    // with the body at fileListCeiling - 10 bytes, a 64 KiB read is refused before it is appended.
    if (got > fileListCeiling - body.size()) return Error("the kept file list is longer than its ceiling");
    body.append(buffer, got);
  }
}

// The fetched list, checked and kept; empty when it is refused, with the
// reason.
Error takeNewList(const std::string& version, const FileListReference& reference, FileList& out) {
  std::string body;
  // The list is written to the game folder only after fetchFileList has passed its digest, its
  // shape and its version.
  if (Error error = fetchFileList(version, reference, out, body)) return error;
  return keepFileList(body);
}

}  // namespace

Error fetchFileList(const std::string& version, const FileListReference& reference, FileList& out,
                    std::string& body) {
  if (Error error = fetchList(reference, body)) return error;
  // The digest is checked before any parsing, so bytes other than the referenced ones are never
  // decoded.
  const std::string got = sha256Hex(body);
  if (got != reference.sha256) {
    return Error("the SHA-256 of " + reference.name + " is " + got + ", not " + reference.sha256);
  }
  if (Error error = decodeFileList(body, out)) return error;
  // A list whose digest matches can still describe another version, so it is refused here.
  if (out.version != version) {
    return Error(reference.name + " lists the files of version " + out.version + ", not of " + version);
  }
  return {};
}

Error keepFileList(std::string_view body) {
  // beforeFirstWrite must succeed before the folder is touched. afterFailedWrite follows only a
  // failed replace.
  if (Error error = beforeFirstWrite()) return error;
  if (Error error = platform::replaceFile(fileListName, body, 0644)) {
    afterFailedWrite();
    return error;
  }
  return {};
}

std::optional<FileList> keptFileList(const std::string& version) {
  std::string kept;
  // A failure to read, to decode or to match the version all give nothing, and the reason is
  // dropped.
  if (readKeptList(kept)) return std::nullopt;
  FileList list;
  if (decodeFileList(kept, list) || list.version != version) return std::nullopt;
  return list;
}

Error decodeFileList(std::string_view document, FileList& out) {
  // out is emptied first and receives the new list only at the end, so after any refusal it holds
  // an empty list, never part of one.
  out = FileList();
  if (document.size() > fileListCeiling) {
    return Error("file list: longer than " + std::to_string(fileListCeiling) + " bytes");
  }
  // With exceptions off, a parse error yields a discarded value instead of throwing.
  const Json parsed = Json::parse(document.begin(), document.end(), nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded()) return Error("file list: not valid JSON");
  if (!parsed.is_object()) return Error("file list: the top level is not an object");
  const std::string* version = textMember(parsed, "version");
  if (version == nullptr) return Error("file list: \"version\" is not a string");
  const auto files = parsed.find("files");
  if (files == parsed.end() || !files->is_array()) return Error("file list: \"files\" is not an array");

  FileList list;
  list.version = *version;
  list.files.reserve(files->size());
  std::set<std::string> seen;
  for (std::size_t i = 0; i < files->size(); ++i) {
    ListedFile file;
    if (Error error = decodeEntry((*files)[i], i, file)) return error;
    // Duplicates are judged on the pathIdentity of the cleaned target, not on the listed name, so
    // two spellings of one place count as the same path.
    if (!seen.insert(platform::pathIdentity(file.target)).second) {
      return Error("file list: entry " + std::to_string(i) + ": the path \"" + file.name + "\" comes twice");
    }
    list.files.push_back(std::move(file));
  }
  out = std::move(list);
  return {};
}

std::string sha256Hex(std::string_view bytes) {
  platform::Sha256 hash;
  hash.update(bytes.data(), bytes.size());
  return hexText(hash.finish());
}

std::optional<FileListReference> fileListReference(const std::string& version, const Latest* installedFrom,
                                                   const Updates& updates) {
  // An empty version has no list. When installedFrom is the record of this version, it alone
  // decides: if it names no list the result is nothing, and updates are not searched.
  if (version.empty()) return std::nullopt;
  if (installedFrom != nullptr && installedFrom->Version == version) {
    if (installedFrom->Files.empty()) return std::nullopt;
    return FileListReference{installedFrom->Files, installedFrom->FilesSha256};
  }
  // Records are tried in order. One for this version that names no list is passed over, and the
  // first that names one is used.
  for (const UpdateEntry& entry : updates) {
    const UpdateRecord& record = entry.Update;
    if (record.Version == version && !record.Files.empty()) {
      return FileListReference{record.Files, record.FilesSha256};
    }
  }
  return std::nullopt;
}

std::optional<FileList> installedFileList(const std::string& version,
                                          const std::optional<FileListReference>& reference) {
  std::string kept;
  // haveKept is true only when the kept file was read whole within the ceiling.
  const bool haveKept = !readKeptList(kept);
  // A fetch happens only when there is a reference and the kept bytes are missing or hash to
  // another digest. With no reference, or with a matching digest, the kept copy is decoded below
  // without any request.
  if (reference && !(haveKept && sha256Hex(kept) == reference->sha256)) {
    FileList fresh;
    // A failed fetch is logged, not returned. The code falls through to the kept copy, which still
    // serves if it lists this version.
    if (Error error = takeNewList(version, *reference, fresh)) {
      logLine(Level::Error, "Error fetching file list:", {{"files", error}});
    } else {
      logLine(Level::Info, "File list fetched:", {{"version", fresh.version}, {"files", fresh.files.size()}});
      return fresh;
    }
  }
  // The kept copy was checked when it was fetched; it serves while it
  // describes the installed version.
  if (!haveKept) return std::nullopt;
  FileList list;
  // The kept bytes are decoded again here. For example, a kept list of a previous version fails
  // the version test, and nothing is returned.
  if (decodeFileList(kept, list) || list.version != version) return std::nullopt;
  return list;
}
