#include "compat/win32/sddl.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

// ---------------------------------------------------------------------------
// Binary layout of a self-relative security descriptor

constexpr BYTE kSdRevision = 1;
constexpr BYTE kAclRevision = 2;
constexpr WORD SE_DACL_PRESENT = 0x0004;
constexpr WORD SE_SACL_PRESENT = 0x0010;
constexpr WORD SE_DACL_AUTO_INHERIT_REQ = 0x0100;
constexpr WORD SE_SACL_AUTO_INHERIT_REQ = 0x0200;
constexpr WORD SE_DACL_AUTO_INHERITED = 0x0400;
constexpr WORD SE_SACL_AUTO_INHERITED = 0x0800;
constexpr WORD SE_DACL_PROTECTED = 0x1000;
constexpr WORD SE_SACL_PROTECTED = 0x2000;
constexpr WORD SE_SELF_RELATIVE = 0x8000;
constexpr std::size_t kHeaderSize = 20;
constexpr std::size_t kAclHeaderSize = 8;
constexpr std::size_t kMaxDescriptor = 0x10000;

constexpr BYTE ACCESS_ALLOWED_ACE_TYPE = 0;
constexpr BYTE ACCESS_DENIED_ACE_TYPE = 1;
constexpr BYTE SYSTEM_AUDIT_ACE_TYPE = 2;
constexpr BYTE SYSTEM_ALARM_ACE_TYPE = 3;
constexpr BYTE INHERIT_ONLY_ACE = 0x08;

struct Sid {
  std::uint64_t authority = 0;  // 48 bits
  std::vector<DWORD> sub;
  bool operator==(const Sid&) const = default;
};

struct Ace {
  BYTE type = 0;
  BYTE flags = 0;
  DWORD mask = 0;
  Sid sid;
};

struct Acl {
  bool present = false;
  bool null = false;  // present without a list: everyone is allowed everything
  WORD control = 0;   // protection and inheritance bits for this list
  std::vector<Ace> aces;
};

void Put8(std::vector<BYTE>& out, unsigned v) { out.push_back(static_cast<BYTE>(v & 0xFF)); }
void Put16(std::vector<BYTE>& out, unsigned v) {
  Put8(out, v);
  Put8(out, v >> 8);
}
void Put32(std::vector<BYTE>& out, DWORD v) {
  Put16(out, v & 0xFFFF);
  Put16(out, v >> 16);
}
void Set32(std::vector<BYTE>& out, std::size_t at, DWORD v) {
  for (int i = 0; i < 4; ++i)
    out[at + static_cast<std::size_t>(i)] = static_cast<BYTE>(v >> (8 * i));
}

std::size_t SidSize(const Sid& sid) { return 8 + 4 * sid.sub.size(); }

void PutSid(std::vector<BYTE>& out, const Sid& sid) {
  Put8(out, 1);
  Put8(out, static_cast<unsigned>(sid.sub.size()));
  for (int shift = 40; shift >= 0; shift -= 8)
    Put8(out, static_cast<unsigned>(sid.authority >> shift));
  for (DWORD sub : sid.sub) Put32(out, sub);
}

void PutAcl(std::vector<BYTE>& out, const Acl& acl) {
  std::size_t size = kAclHeaderSize;
  for (const Ace& ace : acl.aces) size += 8 + SidSize(ace.sid);
  Put8(out, kAclRevision);
  Put8(out, 0);
  Put16(out, static_cast<unsigned>(size));
  Put16(out, static_cast<unsigned>(acl.aces.size()));
  Put16(out, 0);
  for (const Ace& ace : acl.aces) {
    Put8(out, ace.type);
    Put8(out, ace.flags);
    Put16(out, static_cast<unsigned>(8 + SidSize(ace.sid)));
    Put32(out, ace.mask);
    PutSid(out, ace.sid);
  }
}

// ---------------------------------------------------------------------------
// Text

struct Alias {
  const char* name;
  std::uint64_t authority;
  std::initializer_list<DWORD> sub;
};

// Well-known trustees by their two-letter SDDL names.
const Alias kAliases[] = {
    {"WD", 1, {0}},       {"CO", 3, {0}},       {"CG", 3, {1}},       {"OW", 3, {4}},
    {"NU", 5, {2}},       {"IU", 5, {4}},       {"SU", 5, {6}},       {"AN", 5, {7}},
    {"ED", 5, {9}},       {"PS", 5, {10}},      {"AU", 5, {11}},      {"RC", 5, {12}},
    {"SY", 5, {18}},      {"LS", 5, {19}},      {"NS", 5, {20}},      {"WR", 5, {33}},
    {"BA", 5, {32, 544}}, {"BU", 5, {32, 545}}, {"BG", 5, {32, 546}}, {"PU", 5, {32, 547}},
    {"AO", 5, {32, 548}}, {"SO", 5, {32, 549}}, {"PO", 5, {32, 550}}, {"BO", 5, {32, 551}},
    {"RE", 5, {32, 552}}, {"RU", 5, {32, 554}}, {"RD", 5, {32, 555}}, {"NO", 5, {32, 556}},
};

struct Right {
  const char* name;
  DWORD mask;
};

const Right kRights[] = {
    {"GA", 0x10000000}, {"GX", 0x20000000}, {"GW", 0x40000000}, {"GR", 0x80000000},
    {"SD", 0x00010000}, {"RC", 0x00020000}, {"WD", 0x00040000}, {"WO", 0x00080000},
    {"FA", 0x001F01FF}, {"FR", 0x00120089}, {"FW", 0x00120116}, {"FX", 0x001200A0},
    {"KA", 0x000F003F}, {"KR", 0x00020019}, {"KW", 0x00020006}, {"KX", 0x00020019},
    {"CC", 0x00000001}, {"DC", 0x00000002}, {"LC", 0x00000004}, {"SW", 0x00000008},
    {"RP", 0x00000010}, {"WP", 0x00000020}, {"DT", 0x00000040}, {"LO", 0x00000080},
    {"CR", 0x00000100},
};

struct Flag {
  const char* name;
  BYTE value;
};

const Flag kAceFlags[] = {{"OI", 0x01}, {"CI", 0x02}, {"NP", 0x04}, {"IO", 0x08},
                          {"ID", 0x10}, {"SA", 0x40}, {"FA", 0x80}};

bool ParseNumber(std::string_view text, std::uint64_t limit, std::uint64_t& value) {
  int base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  }
  if (text.empty()) return false;
  value = 0;
  for (char c : text) {
    int digit = -1;
    if (c >= '0' && c <= '9') digit = c - '0';
    if (base == 16 && c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    if (base == 16 && c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    if (digit < 0 || digit >= base) return false;
    value = value * static_cast<unsigned>(base) + static_cast<unsigned>(digit);
    if (value > limit) return false;
  }
  return true;
}

bool ParseSid(std::string_view text, Sid& sid) {
  for (const Alias& alias : kAliases) {
    if (text == alias.name) {
      sid.authority = alias.authority;
      sid.sub.assign(alias.sub.begin(), alias.sub.end());
      return true;
    }
  }
  // S-1-<authority>-<sub>... with at most 15 sub-authorities.
  if (text.substr(0, 4) != "S-1-") return false;
  text.remove_prefix(4);
  std::vector<std::string_view> parts;
  while (true) {
    const auto dash = text.find('-');
    parts.push_back(text.substr(0, dash));
    if (dash == std::string_view::npos) break;
    text.remove_prefix(dash + 1);
  }
  if (parts.size() < 2 || parts.size() > 16) return false;
  std::uint64_t value = 0;
  if (!ParseNumber(parts[0], 0xFFFFFFFFFFFFull, value)) return false;
  sid.authority = value;
  sid.sub.clear();
  for (std::size_t i = 1; i < parts.size(); ++i) {
    if (!ParseNumber(parts[i], 0xFFFFFFFFull, value)) return false;
    sid.sub.push_back(static_cast<DWORD>(value));
  }
  return true;
}

bool ParseRights(std::string_view text, DWORD& mask) {
  mask = 0;
  if (text.substr(0, 2) == "0x" || text.substr(0, 2) == "0X" ||
      (!text.empty() && text[0] >= '0' && text[0] <= '9')) {
    std::uint64_t value = 0;
    if (!ParseNumber(text, 0xFFFFFFFFull, value)) return false;
    mask = static_cast<DWORD>(value);
    return true;
  }
  if (text.size() % 2 != 0) return false;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const std::string_view two = text.substr(i, 2);
    bool known = false;
    for (const Right& right : kRights) {
      if (two == right.name) {
        mask |= right.mask;
        known = true;
        break;
      }
    }
    if (!known) return false;
  }
  return true;
}

bool ParseAceFlags(std::string_view text, BYTE& flags) {
  flags = 0;
  if (text.size() % 2 != 0) return false;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const std::string_view two = text.substr(i, 2);
    bool known = false;
    for (const Flag& flag : kAceFlags) {
      if (two == flag.name) {
        flags = static_cast<BYTE>(flags | flag.value);
        known = true;
        break;
      }
    }
    if (!known) return false;
  }
  return true;
}

// One "(type;flags;rights;object;inherited object;trustee)".
bool ParseAce(std::string_view text, bool system_list, Ace& ace) {
  std::vector<std::string_view> fields;
  while (true) {
    const auto semi = text.find(';');
    fields.push_back(text.substr(0, semi));
    if (semi == std::string_view::npos) break;
    text.remove_prefix(semi + 1);
  }
  if (fields.size() != 6) return false;
  const std::string_view type = fields[0];
  if (!system_list && type == "A") {
    ace.type = ACCESS_ALLOWED_ACE_TYPE;
  } else if (!system_list && type == "D") {
    ace.type = ACCESS_DENIED_ACE_TYPE;
  } else if (system_list && type == "AU") {
    ace.type = SYSTEM_AUDIT_ACE_TYPE;
  } else if (system_list && type == "AL") {
    ace.type = SYSTEM_ALARM_ACE_TYPE;
  } else {
    return false;  // object ACEs and other kinds are not supported
  }
  // Object GUIDs belong to object ACEs only.
  if (!fields[3].empty() || !fields[4].empty()) return false;
  return ParseAceFlags(fields[1], ace.flags) && ParseRights(fields[2], ace.mask) &&
         ParseSid(fields[5], ace.sid);
}

// The part after "D:" or "S:": list flags, then ACEs.
bool ParseAcl(std::string_view text, bool system_list, Acl& acl) {
  acl.present = true;
  const WORD protect = system_list ? SE_SACL_PROTECTED : SE_DACL_PROTECTED;
  const WORD inherited = system_list ? SE_SACL_AUTO_INHERITED : SE_DACL_AUTO_INHERITED;
  const WORD required = system_list ? SE_SACL_AUTO_INHERIT_REQ : SE_DACL_AUTO_INHERIT_REQ;
  while (!text.empty() && text[0] != '(') {
    if (text.substr(0, 17) == "NO_ACCESS_CONTROL") {
      acl.null = true;
      text.remove_prefix(17);
    } else if (text.substr(0, 2) == "AI") {
      acl.control |= inherited;
      text.remove_prefix(2);
    } else if (text.substr(0, 2) == "AR") {
      acl.control |= required;
      text.remove_prefix(2);
    } else if (text[0] == 'P') {
      acl.control |= protect;
      text.remove_prefix(1);
    } else {
      return false;
    }
  }
  while (!text.empty()) {
    if (text[0] != '(') return false;
    const auto close = text.find(')');
    if (close == std::string_view::npos) return false;
    Ace ace;
    if (!ParseAce(text.substr(1, close - 1), system_list, ace)) return false;
    acl.aces.push_back(std::move(ace));
    text.remove_prefix(close + 1);
  }
  // A null list carries no entries.
  return !(acl.null && !acl.aces.empty());
}

struct Parsed {
  bool has_owner = false;
  bool has_group = false;
  Sid owner;
  Sid group;
  Acl dacl;
  Acl sacl;
};

bool Parse(std::string_view text, Parsed& out) {
  // Parts start with "O:", "G:", "D:" or "S:"; each may appear once. A
  // part ends where the next one starts (outside parentheses).
  while (!text.empty()) {
    if (text.size() < 2 || text[1] != ':') return false;
    const char tag = text[0];
    text.remove_prefix(2);
    // A trustee is at least two characters long, so the owner's or group's
    // text cannot end before its second character ("O:BAG:SY").
    std::size_t end = (tag == 'O' || tag == 'G') ? std::min<std::size_t>(1, text.size()) : 0;
    int depth = 0;
    for (; end < text.size(); ++end) {
      const char c = text[end];
      if (c == '(') ++depth;
      if (c == ')') --depth;
      if (depth < 0) return false;
      if (depth == 0 && end + 1 < text.size() && text[end + 1] == ':' &&
          (c == 'O' || c == 'G' || c == 'D' || c == 'S')) {
        break;
      }
    }
    if (depth != 0) return false;
    const std::string_view body = text.substr(0, end);
    text.remove_prefix(end);
    switch (tag) {
      case 'O':
        if (out.has_owner || !ParseSid(body, out.owner)) return false;
        out.has_owner = true;
        break;
      case 'G':
        if (out.has_group || !ParseSid(body, out.group)) return false;
        out.has_group = true;
        break;
      case 'D':
        if (out.dacl.present || !ParseAcl(body, false, out.dacl)) return false;
        break;
      case 'S':
        if (out.sacl.present || !ParseAcl(body, true, out.sacl)) return false;
        break;
      default:
        return false;
    }
  }
  return true;
}

std::vector<BYTE> Serialise(const Parsed& parsed) {
  std::vector<BYTE> out(kHeaderSize, 0);
  WORD control = SE_SELF_RELATIVE;
  out[0] = kSdRevision;
  if (parsed.sacl.present) {
    control = static_cast<WORD>(control | SE_SACL_PRESENT | parsed.sacl.control);
    if (!parsed.sacl.null) {
      Set32(out, 12, static_cast<DWORD>(out.size()));
      PutAcl(out, parsed.sacl);
    }
  }
  if (parsed.dacl.present) {
    control = static_cast<WORD>(control | SE_DACL_PRESENT | parsed.dacl.control);
    if (!parsed.dacl.null) {
      Set32(out, 16, static_cast<DWORD>(out.size()));
      PutAcl(out, parsed.dacl);
    }
  }
  if (parsed.has_owner) {
    Set32(out, 4, static_cast<DWORD>(out.size()));
    PutSid(out, parsed.owner);
  }
  if (parsed.has_group) {
    Set32(out, 8, static_cast<DWORD>(out.size()));
    PutSid(out, parsed.group);
  }
  out[2] = static_cast<BYTE>(control & 0xFF);
  out[3] = static_cast<BYTE>(control >> 8);
  return out;
}

// ---------------------------------------------------------------------------
// Reading a binary descriptor back

struct Reader {
  const BYTE* base;
  std::size_t limit;
  bool Get8(std::size_t at, BYTE& v) const {
    if (at + 1 > limit) return false;
    v = base[at];
    return true;
  }
  bool Get16(std::size_t at, WORD& v) const {
    if (at + 2 > limit) return false;
    v = static_cast<WORD>(base[at] | (base[at + 1] << 8));
    return true;
  }
  bool Get32(std::size_t at, DWORD& v) const {
    if (at + 4 > limit) return false;
    v = static_cast<DWORD>(base[at]) | (static_cast<DWORD>(base[at + 1]) << 8) |
        (static_cast<DWORD>(base[at + 2]) << 16) | (static_cast<DWORD>(base[at + 3]) << 24);
    return true;
  }
};

bool ReadSid(const Reader& r, std::size_t at, std::size_t end, Sid& sid) {
  BYTE revision = 0;
  BYTE count = 0;
  if (!r.Get8(at, revision) || !r.Get8(at + 1, count) || revision != 1 || count > 15) return false;
  if (at + 8 + std::size_t{4} * count > end) return false;
  sid.authority = 0;
  for (std::size_t i = 0; i < 6; ++i) sid.authority = (sid.authority << 8) | r.base[at + 2 + i];
  sid.sub.clear();
  for (std::size_t i = 0; i < count; ++i) {
    DWORD sub = 0;
    r.Get32(at + 8 + 4 * i, sub);
    sid.sub.push_back(sub);
  }
  return true;
}

bool ReadAcl(const Reader& r, std::size_t at, Acl& acl) {
  BYTE revision = 0;
  WORD size = 0;
  WORD count = 0;
  if (!r.Get8(at, revision) || !r.Get16(at + 2, size) || !r.Get16(at + 4, count)) return false;
  if ((revision != 2 && revision != 4) || size < kAclHeaderSize || at + size > r.limit) {
    return false;
  }
  const std::size_t end = at + size;
  std::size_t pos = at + kAclHeaderSize;
  for (WORD i = 0; i < count; ++i) {
    Ace ace;
    WORD ace_size = 0;
    if (!r.Get8(pos, ace.type) || !r.Get8(pos + 1, ace.flags) || !r.Get16(pos + 2, ace_size) ||
        !r.Get32(pos + 4, ace.mask)) {
      return false;
    }
    if (ace_size < 16 || pos + ace_size > end) return false;
    if (ace.type <= SYSTEM_ALARM_ACE_TYPE && !ReadSid(r, pos + 8, pos + ace_size, ace.sid)) {
      return false;
    }
    acl.aces.push_back(std::move(ace));
    pos += ace_size;
  }
  return true;
}

// Reads the descriptor's DACL; false when the layout is not sound.
bool ReadDescriptor(PSECURITY_DESCRIPTOR descriptor, Acl& dacl) {
  // Self-described sizes bound every read, as the platform's own checks do;
  // no sound descriptor is larger than 64 KiB.
  const Reader r{static_cast<const BYTE*>(descriptor), kMaxDescriptor};
  BYTE revision = 0;
  WORD control = 0;
  DWORD owner = 0;
  DWORD group = 0;
  DWORD sacl = 0;
  DWORD dacl_at = 0;
  if (!r.Get8(0, revision) || !r.Get16(2, control) || !r.Get32(4, owner) || !r.Get32(8, group) ||
      !r.Get32(12, sacl) || !r.Get32(16, dacl_at)) {
    return false;
  }
  if (revision != kSdRevision || (control & SE_SELF_RELATIVE) == 0) return false;
  for (DWORD offset : {owner, group, sacl, dacl_at}) {
    if (offset != 0 && (offset < kHeaderSize || offset >= kMaxDescriptor)) return false;
  }
  Sid ignored;
  if (owner != 0 && !ReadSid(r, owner, kMaxDescriptor, ignored)) return false;
  if (group != 0 && !ReadSid(r, group, kMaxDescriptor, ignored)) return false;
  Acl system_list;
  if ((control & SE_SACL_PRESENT) != 0 && sacl != 0 && !ReadAcl(r, sacl, system_list)) {
    return false;
  }
  dacl.present = (control & SE_DACL_PRESENT) != 0;
  dacl.null = dacl.present && dacl_at == 0;
  if (dacl.present && dacl_at != 0 && !ReadAcl(r, dacl_at, dacl)) return false;
  return true;
}

// Linux classes a trustee stands for (sddl.h has the table).
enum : unsigned { kOwner = 1, kGroup = 2, kOthers = 4 };

unsigned ClassesOf(const Sid& sid) {
  auto is = [&sid](std::uint64_t authority, std::initializer_list<DWORD> sub) {
    return sid.authority == authority &&
           std::equal(sid.sub.begin(), sid.sub.end(), sub.begin(), sub.end());
  };
  if (is(1, {0})) return kOwner | kGroup | kOthers;                            // WD
  if (is(5, {18}) || is(3, {0}) || is(3, {4})) return kOwner;                  // SY CO OW
  if (is(5, {32, 544})) return kOwner | kGroup;                                // BA
  if (is(5, {20}) || is(5, {19}) || is(5, {6})) return kGroup;                 // NS LS SU
  if (is(5, {11}) || is(5, {32, 545}) || is(5, {4})) return kGroup | kOthers;  // AU BU IU
  if (is(5, {32, 546}) || is(5, {7}) || is(5, {2})) return kOthers;            // BG AN NU
  return 0;
}

}  // namespace

HLOCAL LocalAlloc(UINT uFlags, SIZE_T uBytes) {
  const std::size_t size = uBytes == 0 ? 1 : uBytes;
  void* block = (uFlags & LMEM_ZEROINIT) != 0 ? std::calloc(1, size) : std::malloc(size);
  if (block == nullptr) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return block;
}

HLOCAL LocalFree(HLOCAL hMem) {
  std::free(hMem);
  return nullptr;
}

BOOL ConvertStringSecurityDescriptorToSecurityDescriptorW(LPCWSTR StringSecurityDescriptor,
                                                          DWORD StringSDRevision,
                                                          PSECURITY_DESCRIPTOR* SecurityDescriptor,
                                                          PULONG SecurityDescriptorSize) {
  if (SecurityDescriptor != nullptr) *SecurityDescriptor = nullptr;
  if (StringSecurityDescriptor == nullptr || SecurityDescriptor == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (StringSDRevision != SDDL_REVISION_1) {
    SetLastError(ERROR_UNKNOWN_REVISION);
    return FALSE;
  }
  try {
    std::string text;
    for (const wchar_t* p = StringSecurityDescriptor; *p != L'\0'; ++p) {
      if (static_cast<std::uint32_t>(*p) > 0x7F) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
      }
      text.push_back(static_cast<char>(*p));
    }
    Parsed parsed;
    if (!Parse(text, parsed)) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
    const std::vector<BYTE> bytes = Serialise(parsed);
    if (bytes.size() > kMaxDescriptor) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
    void* block = LocalAlloc(LMEM_FIXED, bytes.size());
    if (block == nullptr) return FALSE;
    std::memcpy(block, bytes.data(), bytes.size());
    *SecurityDescriptor = block;
    if (SecurityDescriptorSize != nullptr) {
      *SecurityDescriptorSize = static_cast<ULONG>(bytes.size());
    }
    return TRUE;
  } catch (...) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
}

BOOL IsValidSecurityDescriptor(PSECURITY_DESCRIPTOR pSecurityDescriptor) {
  if (pSecurityDescriptor == nullptr) return FALSE;
  try {
    Acl dacl;
    return ReadDescriptor(pSecurityDescriptor, dacl) ? TRUE : FALSE;
  } catch (...) {
    return FALSE;
  }
}

namespace zx::platform {

std::optional<mode_t> LockFileMode(PSECURITY_DESCRIPTOR descriptor) {
  if (descriptor == nullptr) return mode_t{0600};
  Acl dacl;
  try {
    if (!ReadDescriptor(descriptor, dacl)) return std::nullopt;
  } catch (...) {
    return std::nullopt;
  }
  if (!dacl.present) return mode_t{0600};  // default security
  if (dacl.null) return mode_t{0666};
  // Rights that let a trustee use the object at all.
  constexpr DWORD kUseful = 0xF0000000u | 0x02000000u | 0x00100000u | 0x0000FFFFu;
  unsigned allowed = 0;
  unsigned denied = 0;
  for (const Ace& ace : dacl.aces) {
    if ((ace.flags & INHERIT_ONLY_ACE) != 0 || (ace.mask & kUseful) == 0) continue;
    if (ace.type == ACCESS_ALLOWED_ACE_TYPE) allowed |= ClassesOf(ace.sid);
    if (ace.type == ACCESS_DENIED_ACE_TYPE) denied |= ClassesOf(ace.sid);
  }
  const unsigned classes = allowed & ~denied;
  mode_t mode = 0;
  if (classes & kOwner) mode |= 0600;
  if (classes & kGroup) mode |= 0060;
  if (classes & kOthers) mode |= 0006;
  return mode;
}

}  // namespace zx::platform
