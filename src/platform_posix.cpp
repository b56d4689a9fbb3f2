// Placeholder until the POSIX platform lands.
#include "platform.hpp"
namespace platform {
Error writeStderr(std::string_view) { return {}; }
int consoleWidth() { return 80; }
LocalTime localNow() { return {}; }
char pathSeparator() { return '/'; }
File::File(File&&) noexcept {}
File& File::operator=(File&&) noexcept { return *this; }
File::~File() = default;
Error File::openRead(const std::string&, File&) { return Error("not built"); }
Error File::openReadWrite(const std::string&, bool, unsigned, File&) { return Error("not built"); }
Error File::size(std::int64_t&) const { return Error("not built"); }
Error File::seek(std::int64_t) { return Error("not built"); }
Error File::read(char*, std::size_t, std::size_t& got) { got = 0; return Error("not built"); }
Error File::write(const char*, std::size_t) { return Error("not built"); }
Error File::truncate(std::int64_t) { return Error("not built"); }
void File::close() {}
bool File::isOpen() const { return false; }
Error statPath(const std::string&) { return Error("not built"); }
Error removeFile(const std::string&) { return Error("not built"); }
Error createDirectories(const std::string&, unsigned) { return Error("not built"); }
Error replaceFile(const std::string&, std::string_view, unsigned) { return Error("not built"); }
Error absolutePath(const std::string&, std::string&) { return Error("not built"); }
HttpResult httpGet(const HttpRequest&, HttpSink&) { return {HttpStage::BeforeResponse, Error("not built")}; }
struct Md5::Impl {};
Md5::Md5() = default;
Md5::~Md5() = default;
void Md5::update(const void*, std::size_t) {}
std::array<unsigned char, 16> Md5::finish() { return {}; }
Error launchGamePlatform(const std::string&, const std::string&) { return Error("not built"); }
}  // namespace platform
