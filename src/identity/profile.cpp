/*
 * Reads and writes profile files in their length-prefixed, XOR-masked record format and builds a
 * tlegacyVeloraProfile from a start folder and a name. The constructor picks the source (an
 * existing .yri file, an ACI file or the default name) and loads a profile file through
 * loadProfile. It then opens the ACI record in the aci/ subfolder and, for a writable profile,
 * seeds that record or keeps its ProfileName in step. ProfileLines writes the fields in the same
 * line order that loadProfile reads them, so the two must change together. The mailbox key is held
 * in Key and wiped when the profile is destroyed.
 */
#include "identity/profile.h"

#include <openssl/crypto.h>

#include <charconv>
#include <filesystem>
#include <stdexcept>

#include "identity/internal/text.h"

namespace velora {

namespace {

namespace fs = std::filesystem;
using identity_internal::CodePoints;
using identity_internal::FirstCharacters;

// Used when the port fields of the file or the ACI record are missing or are not whole numbers.
constexpr int kDefaultClientPort = 21110;
constexpr int kDefaultMessengerPort = 21025;
constexpr size_t kLine2Fields = 13;

// Treats each byte as a Latin-1 code point: 0xE9 becomes C3 A9 (0xC0|3, then 0x80|0x29).
std::string Latin1ToUtf8(std::string_view bytes) {
  std::string out;
  for (char ch : bytes) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x80) {
      out.push_back(ch);
    } else {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

// Fields joined by ";"; a field holding ";" or a double quote is quoted.
std::string JoinDelimited(const std::vector<std::string>& fields) {
  std::string line;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) line += ';';
    const std::string& f = fields[i];
    if (f.find_first_of(";\"") == std::string::npos) {
      line += f;
      continue;
    }
    line += '"';
    for (char c : f) {
      // A double quote inside a quoted field is doubled, so a"b is written as "a""b".
      if (c == '"') line += '"';
      line += c;
    }
    line += '"';
  }
  return line;
}

// Reverses JoinDelimited: leading spaces are skipped, doubled quotes inside a quoted field become
// one quote, and every field is trimmed. An empty line gives one empty field.
std::vector<std::string> SplitDelimited(std::string_view line) {
  std::vector<std::string> fields;
  size_t i = 0;
  for (;;) {
    std::string field;
    while (i < line.size() && line[i] == ' ') ++i;
    if (i < line.size() && line[i] == '"') {
      ++i;
      while (i < line.size()) {
        if (line[i] == '"') {
          if (i + 1 < line.size() && line[i + 1] == '"') {
            field += '"';
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        field += line[i++];
      }
      // Anything between the closing quote and the separator belongs to the field.
      while (i < line.size() && line[i] != ';') field += line[i++];
    } else {
      while (i < line.size() && line[i] != ';') field += line[i++];
    }
    fields.push_back(Trim(field));
    // When the separator is the last character, the loop runs once more and adds an empty last
    // field.
    if (i >= line.size()) break;
    ++i;  // the separator
  }
  return fields;
}

// Accepts only a whole trimmed number with an optional leading minus. Empty text, trailing
// characters or an out-of-range value give the fallback.
int NumberOr(std::string_view text, int fallback) {
  std::string t = Trim(text);
  int value = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
  return (ec == std::errc() && end == t.data() + t.size() && !t.empty()) ? value : fallback;
}

// True when any path component is named aci, in any letter case, so a start folder inside aci/ can
// be moved to its parent.
bool HasAciComponent(const std::string& folder) {
  for (const auto& part : fs::path(folder)) {
    if (SameText(part.string(), "aci")) return true;
  }
  return false;
}

// Trailing slashes are removed first so that parent_path climbs a real level: /data/aci/ becomes
// /data/aci, whose parent is /data.
std::string ParentFolder(const std::string& folder) {
  std::string f = folder;
  while (f.size() > 1 && f.back() == '/') f.pop_back();
  return IncludeTrailingPathDelimiter(fs::path(f).parent_path().string());
}

std::string Extension(const std::string& name) {
  // Lower-cased so that the comparisons with .yri, .aci and .yrk ignore letter case.
  return LowerCase(fs::path(name).extension().string());
}

[[noreturn]] void KeyFilesNotSupported(const std::string& file) {
  throw std::runtime_error("Account key files (.yrk) are not supported: " + file +
                           ". Create the profile from its settings instead.");
}

}  // namespace

// ---------------------------------------------------------------------------
// File format

std::string EncodeProfileLines(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& raw : lines) {
    // Lengths count code points after trimming, because each code point is written as one byte.
    std::vector<char32_t> cps = CodePoints(Trim(raw));
    size_t length = cps.size();
    if (length > 0xFFFF) throw std::runtime_error("A profile line is longer than 65535 characters");
    // Lengths up to 254 fit in one byte; 255 marks a two-byte length that follows. For example,
    // 300 is written FF 2C 01.
    if (length <= 254) {
      out.push_back(static_cast<char>(length));
    } else {
      out.push_back(static_cast<char>(0xFF));
      out.push_back(static_cast<char>(length & 0xFF));
      out.push_back(static_cast<char>(length >> 8));
    }
    // Only the low 8 bits of each code point are stored, XORed with the low byte of the length;
    // for a length of 300 the mask is 0x2C.
    const auto mask = static_cast<unsigned char>(length & 0xFF);
    for (char32_t cp : cps) out.push_back(static_cast<char>((cp & 0xFF) ^ mask));
  }
  return out;
}

std::vector<std::string> DecodeProfileLines(std::string_view bytes) {
  std::vector<std::string> lines;
  size_t pos = 0;
  auto byte = [&](size_t i) { return static_cast<unsigned char>(bytes[i]); };
  while (pos < bytes.size()) {
    // A first byte of 255 means the length is in the next two bytes, least significant first;
    // decoding stops if those bytes are missing.
    size_t length = byte(pos++);
    if (length == 255) {
      if (pos + 2 > bytes.size()) break;
      length = byte(pos) | (static_cast<size_t>(byte(pos + 1)) << 8);
      pos += 2;
    }
    // Same mask as the encoder, so the XOR restores the stored bytes.
    const auto mask = static_cast<unsigned char>(length & 0xFF);
    // A record longer than the remaining bytes is cut to what is there instead of failing.
    size_t take = std::min(length, bytes.size() - pos);
    std::string raw(bytes.substr(pos, take));
    for (char& c : raw) c = static_cast<char>(static_cast<unsigned char>(c) ^ mask);
    pos += take;
    // Each byte is a character code; what the code page cannot hold becomes "?".
    lines.push_back(Win1252ToUtf8(Utf8ToWin1252(Latin1ToUtf8(raw))));
  }
  return lines;
}

// ---------------------------------------------------------------------------
// tlegacyVeloraProfile

tlegacyVeloraProfile::tlegacyVeloraProfile(const std::string& startFolder, const std::string& n,
                                           bool ro)
    : readOnly(ro) {
  // Each branch below sets source or throws, so source is never read unset.
  enum class Source { Profile, Aci, KeyFile, Default } source;
  const std::string ext = Extension(n);
  std::string name = n;
  std::string aciFileName;
  std::string folder = IncludeTrailingPathDelimiter(startFolder);

  // A .yri file wins over an .aci file of the same name; each is tried with the name as given and
  // with the extension added.
  if ((FileExists(folder + name) && ext == ".yri") || FileExists(folder + name + ".yri")) {
    source = Source::Profile;
    if (ext != ".yri") name += ".yri";
  } else if ((FileExists(folder + name) && ext == ".aci") || FileExists(folder + name + ".aci")) {
    source = Source::Aci;
    aciFileName = ext == ".aci" ? n : n + ".aci";
    // The name is cleared so that no profile file is loaded and the ProfileName derived below is
    // empty.
    name.clear();
    // A start folder inside aci/ is moved up one level, because the ACI file is looked for in
    // folder + aci/.
    if (HasAciComponent(startFolder)) folder = ParentFolder(folder);
  } else if (ext == ".yrk") {
    source = Source::KeyFile;
    // This branch only records the name; the throw comes later, after a writable profile has
    // created the aci folder.
    name = RemoveFileExtn(n) + ".yri";
  } else if (SameText(n, "default")) {
    source = Source::Default;
    if (HasAciComponent(startFolder)) folder = ParentFolder(folder);
    // The default profile's ACI record is looked for under this fixed file name first, with
    // default.aci tried below.
    aciFileName = "user@example.com";
    name = "default.yri";
  } else {
    throw std::runtime_error("CREATE PROFILE: Identifier " + name + " cannot be used to create a profile.");
  }

  const std::string aciFolder = folder + "aci/";
  // A read-only profile never creates the folder.
  if (!readOnly && !DirectoryExists(aciFolder)) ForceDirectories(aciFolder);

  if (source == Source::Profile) {
    loadProfile(folder + name);
    aciFileName = userID + ".aci";
  } else if (source == Source::KeyFile) {
    // Reading the key file is what would give the profile its values.
    KeyFilesNotSupported(n);
  }

  // The ACI record is given this profile and is owned by it through the unique_ptr.
  ACI = std::make_unique<TVeloraClientInformationFile>(this, aciFolder + aciFileName);
  ACI->VeloraFolder = folder;
  ACI->Load();
  // What was saved on the default profile lives under its mailbox name.
  if (source == Source::Default && !FileExists(ACI->Filename) && FileExists(aciFolder + "default.aci")) {
    ACI->Filename = aciFolder + "default.aci";
    ACI->Load();
  }

  if (!readOnly) {
    // The profile name is the file name without its four-character extension, so default.yri gives
    // default.
    const std::string p = name.size() >= 4 ? name.substr(0, name.size() - 4) : std::string();
    // Only a new ACI record is seeded from the profile; an existing one keeps its values and only
    // has its ProfileName corrected.
    if (!FileExists(aciFolder + aciFileName)) {
      ACI->SetValues("ProfileName", p);
      ACI->FillfromProfile();
    }
    if (!SameText(ACI->Values("ProfileName"), p)) ACI->updateProperty("ProfileName", p);
  }
}

tlegacyVeloraProfile::~tlegacyVeloraProfile() {
  // OPENSSL_cleanse overwrites the key bytes in a way the compiler does not remove, before the
  // string frees them.
  if (!Key.empty()) OPENSSL_cleanse(Key.data(), Key.size());
}

void tlegacyVeloraProfile::loadProfile(const std::string& fileName) {
  // The flags are reset before the existence check, so a missing file leaves them false instead of
  // keeping values from an earlier load.
  GenerateTracking = false;
  StoreOriginal = false;
  FilePath = fileName;
  // A missing file is not an error: the fields keep their values, and FilePath still names the
  // file that Update will write.
  if (!FileExists(fileName)) return;
  if (Extension(fileName) == ".yrk") KeyFilesNotSupported(fileName);
  std::vector<std::string> lines = DecodeProfileLines(ReadFileBytes(fileName));
  if (lines.size() <= 6 || lines[4].empty()) {
    throw std::runtime_error("LOAD PROFILE: Faulty Profile " + fileName);
  }
  Host = lines[0];
  std::vector<std::string> line1 = SplitDelimited(lines[1]);
  line1.resize(3);
  ClientPort = NumberOr(line1[0], kDefaultClientPort);
  MessengerPort = NumberOr(line1[1], kDefaultMessengerPort);
  Folders.other = line1[2];
  if (!lines[2].empty()) {
    std::vector<std::string> f = SplitDelimited(lines[2]);
    f.resize(kLine2Fields);
    Folders.healthmessage = f[0];
    Folders.outbound = f[1];
    InvestigationIdentifier = f[2];
    Folders.tracking = f[4];
    OrganisationName = f[5];
    PostDownload.EXEName = f[6];
    PostDownload.Switches = f[7];
    PostDownload.StartIn = f[8];
    PostDownload.DisplayModeIndex = NumberOr(f[9], 1);
    // Field 10 holds both flags as text, and only the exact "=-1" forms set them.
    GenerateTracking = f[10].find("GenTrackingData=-1") != std::string::npos;
    StoreOriginal = f[10].find("StoreOrigMsg=-1") != std::string::npos;
    // Field 11 holds ForwardTo and forwardUsing joined by a comma.
    ForwardTo = Trim(leftofchars(f[11], ","));
    forwardUsing = Trim(rightofchars(f[11], ","));
    Folders.hl7ack = f[12];
  }
  userID = lines[3];
  // The key is cut to its first 10 characters, counted by code point rather than by byte.
  Key = FirstCharacters(lines[4], 10);
  Options = lines[5];
  Description = lines[6];
  // Every line after the description is a post-download file extension.
  PostDownload.FileExtensions.assign(lines.begin() + 7, lines.end());
}

std::vector<std::string> tlegacyVeloraProfile::ProfileLines() const {
  std::string flags;
  if (GenerateTracking) flags += "GenTrackingData=-1";
  // A 0x01 byte follows each flag whether it is set or not, which keeps the two apart; loadProfile
  // finds them by substring.
  flags += '\x01';
  if (StoreOriginal) flags += "StoreOrigMsg=-1";
  flags += '\x01';
  std::vector<std::string> line2 = {
      Folders.healthmessage,       Folders.outbound,       InvestigationIdentifier,
      Folders.other,               Folders.tracking,       OrganisationName,
      PostDownload.EXEName,        PostDownload.Switches,  PostDownload.StartIn,
      std::to_string(PostDownload.DisplayModeIndex), flags, ForwardTo + "," + forwardUsing,
      Folders.hl7ack};
  std::vector<std::string> lines = {
      Host,
      JoinDelimited({std::to_string(ClientPort), std::to_string(MessengerPort), Folders.other}),
      JoinDelimited(line2),
      userID,
      Key,
      Options,
      Description};
  lines.insert(lines.end(), PostDownload.FileExtensions.begin(), PostDownload.FileExtensions.end());
  return lines;
}

void tlegacyVeloraProfile::Update() {
  if (readOnly) throw std::runtime_error("UPDATE PROFILE: Attempting to save a read only profile");
  // The file carries the mailbox key: for the owner's eyes only.
  WriteSecretFileAtomic(FilePath, EncodeProfileLines(ProfileLines()));
}

void tlegacyVeloraProfile::fillFromACI() {
  // userID becomes Userid@Theirdomain; the ports fall back to the defaults when the ACI values are
  // not numbers.
  userID = ACI->Values("Userid") + "@" + ACI->Values("Theirdomain");
  Host = ACI->Values("IPAddress");
  ClientPort = NumberOr(ACI->Values("popport"), kDefaultClientPort);
  MessengerPort = NumberOr(ACI->Values("port"), kDefaultMessengerPort);
  Description = ACI->Values("Name");
  OrganisationName = ACI->Values("ServerOrg");
}

std::string tlegacyVeloraProfile::loadYR2Profile(const std::string& fileName) {
  if (Extension(fileName) == ".yrk") KeyFilesNotSupported(fileName);
  std::vector<std::string> lines = DecodeProfileLines(ReadFileBytes(fileName));
  // Same validity test as loadProfile, but a faulty file gives empty text instead of throwing.
  if (lines.size() <= 6 || lines[4].empty()) return {};
  std::string text;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) text += "\r\n";
    text += lines[i];
  }
  return text;
}

bool tlegacyVeloraProfile::CheckProfileUsername(const std::string& user, const std::string& fileName) {
  std::string text = loadYR2Profile(fileName);
  if (text.empty()) throw std::runtime_error("CHECK PROFILE USERNAME: Faulty Profile " + fileName);
  std::vector<std::string> lines = SplitLines(text);
  return lines.size() > 3 && SameText(lines[3], user);
}

// Empty when FilePath is empty.
std::string tlegacyVeloraProfile::ProfileName() const { return fs::path(FilePath).stem().string(); }

// A key loaded from the profile file comes first. Otherwise the ACI value is used, and Descure is
// called only when that value is empty, after which it is read again.
std::string tlegacyVeloraProfile::SecureKey() {
  if (!Key.empty()) return Key;
  std::string key = ACI->Values("currentkey");
  if (key.empty()) {
    ACI->Descure();
    key = ACI->Values("currentkey");
  }
  return key;
}

std::string tlegacyVeloraProfile::emailpassword() {
  std::string password = ACI->Values("emailpassword");
  if (password.empty()) {
    ACI->Descure();
    password = ACI->Values("emailpassword");
  }
  return password;
}

bool tlegacyVeloraProfile::isSMDGateWay() const {
  // Both values are compared ignoring case.
  return SameText(ACI->Values("clienttype"), "10") && SameText(ACI->Values("Userid"), "SMD");
}

std::string tlegacyVeloraProfile::DomainName() const {
  // Takes the text after the first "@", so a@b@c gives b@c.
  size_t at = userID.find('@');
  return at == std::string::npos ? std::string() : LowerCase(userID.substr(at + 1));
}

}  // namespace velora
