// The resources of coilfit.dll and coilfit_circuit.dll: one
// version-information resource and one application manifest each, both in
// language 0x0411, read back the way Windows reads them.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <vector>

namespace {

// Each DLL with the file name its version resource gives.
struct ProjectDll {
    const char* name;
    const char* path;
    // The expected OriginalFilename entry, kept apart from the path so that the test compares the
    // resource with a fixed text and not with the name on disk.
    const wchar_t* fileName;
};
const ProjectDll ProjectDlls[] = {{"Coilfit", COILFIT_DLL_PATH, L"coilfit.dll"},
                                  {"Circuit", COILFIT_CIRCUIT_DLL_PATH, L"coilfit_circuit.dll"}};

// How test names and failures show a DLL: its path.
void PrintTo(const ProjectDll& dll, std::ostream* out) { *out << dll.path; }
constexpr WORD Japanese = 0x0411;
constexpr WORD VersionResourceId = 1;
// Windows looks for a DLL's own manifest under id 2; id 1 is the place for an executable's.
constexpr WORD ManifestResourceId = 2;

// The raw bytes of one resource of the DLL, empty if it is not there.
std::vector<unsigned char> ResourceBytes(HMODULE module, LPCWSTR type, WORD id, WORD language) {
    HRSRC found = FindResourceExW(module, type, MAKEINTRESOURCEW(id), language);
    // A missing resource becomes an empty vector, which ParseNode then refuses because six header
    // bytes do not fit, so the calling test fails there.
    if (found == nullptr) return {};
    HGLOBAL loaded = LoadResource(module, found);
    const auto* data = static_cast<const unsigned char*>(loaded != nullptr ? LockResource(loaded) : nullptr);
    if (data == nullptr) return {};
    // The bytes are copied out of the mapped module, so the result stays valid after FreeLibrary.
    return {data, data + SizeofResource(module, found)};
}

// One node of the version-information tree: length, value length, type,
// zero-terminated UTF-16 key, value and children, each 32-bit aligned.
struct VersionNode {
    std::wstring key;
    // 1 marks a text value, whose length field counts UTF-16 units; otherwise the length counts
    // bytes.
    WORD type = 0;
    std::vector<unsigned char> value;
    std::vector<VersionNode> children;
};

// Rounds up to the next multiple of four: 38 gives 40, and 40 stays 40.
std::size_t Align4(std::size_t n) { return (n + 3) & ~std::size_t{3}; }

// Low byte first, so 0x11 0x04 reads as 0x0411. Both at and at + 1 must lie inside the vector;
// nothing is checked here.
WORD ReadWord(const std::vector<unsigned char>& b, std::size_t at) {
    return static_cast<WORD>(b[at] | (b[at + 1] << 8));
}

// Parses the node at `at`; false if it runs past `end` or is malformed.
bool ParseNode(const std::vector<unsigned char>& b, std::size_t at, std::size_t end, VersionNode& node) {
    if (at + 6 > end) return false;
    const std::size_t length = ReadWord(b, at);
    const std::size_t valueLength = ReadWord(b, at + 2);
    node.type = ReadWord(b, at + 4);
    const std::size_t nodeEnd = at + length;
    // A length below the six header bytes is refused. This also keeps the child loop below moving,
    // since a child of length zero would leave p where it is.
    if (length < 6 || nodeEnd > end) return false;
    std::size_t p = at + 6;
    for (; p + 1 < nodeEnd && ReadWord(b, p) != 0; p += 2) node.key.push_back(static_cast<wchar_t>(ReadWord(b, p)));
    // Skips the key's terminating zero, then the padding. For the root, the 15 characters of
    // VS_VERSION_INFO end at offset 36, the zero at 38, and the value starts at 40. Offsets count
    // from the start of the resource, not of the node.
    p = Align4(p + 2);
    const std::size_t valueBytes = node.type == 1 ? 2 * valueLength : valueLength;
    // A node's length may stop before the padding after its key, so p can pass nodeEnd in a valid
    // node without value or children. Only a node that claims value bytes it cannot hold is
    // malformed.
    if (p + valueBytes > nodeEnd) return valueBytes == 0;
    node.value.assign(b.begin() + static_cast<std::ptrdiff_t>(p), b.begin() + static_cast<std::ptrdiff_t>(p + valueBytes));
    // Children follow until the node ends. The step reads the child's length field, which the
    // ParseNode call in the body has by then checked against nodeEnd.
    for (p = Align4(p + valueBytes); p < nodeEnd; p = Align4(p + ReadWord(b, p))) {
        VersionNode child;
        if (!ParseNode(b, p, nodeEnd, child)) return false;
        node.children.push_back(child);
    }
    return true;
}

// Gives the first child with that key, or null. The pointer leads into node.children, so it holds
// only while the tree lives unchanged.
const VersionNode* Child(const VersionNode& node, const std::wstring& key) {
    for (const VersionNode& c : node.children) {
        if (c.key == key) return &c;
    }
    return nullptr;
}

std::wstring TextValue(const VersionNode& node) {
    std::wstring text;
    for (std::size_t i = 0; i + 1 < node.value.size(); i += 2) {
        const auto c = static_cast<wchar_t>(node.value[i] | (node.value[i + 1] << 8));
        // The stored value may include its terminating zero; stopping here keeps it out of
        // comparisons.
        if (c == L'\0') break;
        text.push_back(c);
    }
    return text;
}

// Loads the DLL afresh for each test and parameter, so every test reads resources from a mapped
// module and releases it afterwards.
class DllResources : public ::testing::TestWithParam<ProjectDll> {
protected:
    void SetUp() override {
        module_ = LoadLibraryA(GetParam().path);
        ASSERT_NE(module_, nullptr) << GetParam().path;
    }
    void TearDown() override {
        // GoogleTest runs TearDown even when the assertion in SetUp failed, so the handle can
        // still be null.
        if (module_ != nullptr) FreeLibrary(module_);
    }
    HMODULE module_ = nullptr;
};

// Type -> name -> languages, all numeric.
using ResourceTree = std::map<WORD, std::map<WORD, std::set<WORD>>>;

// CollectName passes on only numeric types and names, so their low words are the ids themselves.
// The tree travels through the enumeration as a LONG_PTR.
BOOL CALLBACK CollectLanguage(HMODULE, LPCWSTR type, LPCWSTR name, WORD language, LONG_PTR tree) {
    (*reinterpret_cast<ResourceTree*>(tree))[LOWORD(type)][LOWORD(name)].insert(language);
    return TRUE;
}

BOOL CALLBACK CollectName(HMODULE module, LPCWSTR type, LPWSTR name, LONG_PTR tree) {
    // A textual type or name is a pointer, and its low word would be no id. The entry under 0xFFFF
    // makes the comparison with the expected tree fail instead.
    if (!IS_INTRESOURCE(type) || !IS_INTRESOURCE(name)) {
        (*reinterpret_cast<ResourceTree*>(tree))[0xFFFF][0xFFFF].insert(0);  // a named resource: none expected
        return TRUE;
    }
    // Returning the inner result lets a failed enumeration stop the outer one, up to the
    // ASSERT_TRUE in the test.
    return EnumResourceLanguagesW(module, type, name, CollectLanguage, tree);
}

BOOL CALLBACK CollectType(HMODULE module, LPWSTR type, LONG_PTR tree) {
    return EnumResourceNamesW(module, type, CollectName, tree);
}

TEST_P(DllResources, HoldsExactlyTheVersionAndTheManifestInJapanese) {
    ResourceTree tree;
    ASSERT_TRUE(EnumResourceTypesW(module_, CollectType, reinterpret_cast<LONG_PTR>(&tree)));
    // Type 16 is version information and 24 a manifest. Comparing whole trees also catches an
    // extra type, id or language.
    const ResourceTree expected = {{16, {{VersionResourceId, {Japanese}}}}, {24, {{ManifestResourceId, {Japanese}}}}};
    EXPECT_EQ(tree, expected);
}

TEST_P(DllResources, FixedFileInformationIsVersion1200OfADll) {
    const std::vector<unsigned char> bytes = ResourceBytes(module_, RT_VERSION, VersionResourceId, Japanese);
    VersionNode root;
    ASSERT_TRUE(ParseNode(bytes, 0, bytes.size(), root));
    EXPECT_EQ(root.key, L"VS_VERSION_INFO");
    // Must be fatal, because the memcpy below reads that many bytes.
    ASSERT_EQ(root.value.size(), sizeof(VS_FIXEDFILEINFO));
    VS_FIXEDFILEINFO fixed{};
    std::memcpy(&fixed, root.value.data(), sizeof fixed);
    EXPECT_EQ(fixed.dwSignature, 0xFEEF04BDu);
    EXPECT_EQ(fixed.dwFileVersionMS, 0x00010002u);  // 1.2
    EXPECT_EQ(fixed.dwFileVersionLS, 0x00000000u);  // .0.0
    EXPECT_EQ(fixed.dwProductVersionMS, 0x00010002u);
    EXPECT_EQ(fixed.dwProductVersionLS, 0x00000000u);
    EXPECT_EQ(fixed.dwFileFlagsMask, 0x3Fu);
    EXPECT_EQ(fixed.dwFileFlags, 0u);
    EXPECT_EQ(fixed.dwFileOS, 0x00040004u);  // VOS_NT_WINDOWS32
    EXPECT_EQ(fixed.dwFileType, 2u);         // VFT_DLL
    EXPECT_EQ(fixed.dwFileSubtype, 0u);
    EXPECT_EQ(fixed.dwFileDateMS, 0u);
    EXPECT_EQ(fixed.dwFileDateLS, 0u);
}

TEST_P(DllResources, StringTableAndTranslationAreJapaneseUnicode) {
    const std::vector<unsigned char> bytes = ResourceBytes(module_, RT_VERSION, VersionResourceId, Japanese);
    VersionNode root;
    ASSERT_TRUE(ParseNode(bytes, 0, bytes.size(), root));
    ASSERT_EQ(root.children.size(), 2u);

    const VersionNode* strings = Child(root, L"StringFileInfo");
    ASSERT_NE(strings, nullptr);
    ASSERT_EQ(strings->children.size(), 1u);
    const VersionNode& table = strings->children.front();
    EXPECT_EQ(table.key, L"041104b0");
    std::map<std::wstring, std::wstring> entries;
    // Equal keys would collapse into one entry, so the count of six below is of distinct keys.
    for (const VersionNode& entry : table.children) entries[entry.key] = TextValue(entry);
    ASSERT_EQ(entries.size(), 6u);
    EXPECT_EQ(entries[L"FileVersion"], L"1.2.0.0");
    EXPECT_EQ(entries[L"ProductVersion"], L"1.2.0.0");
    EXPECT_EQ(entries[L"OriginalFilename"], GetParam().fileName);
    // A missing key is inserted by operator[] as an empty text and so fails here too.
    for (const wchar_t* key : {L"CompanyName", L"LegalCopyright", L"InternalName"})
        EXPECT_FALSE(entries[key].empty()) << "no " << std::string(key, key + std::wcslen(key));

    const VersionNode* variables = Child(root, L"VarFileInfo");
    ASSERT_NE(variables, nullptr);
    ASSERT_EQ(variables->children.size(), 1u);
    EXPECT_EQ(variables->children.front().key, L"Translation");
    // Two little-endian words: language 0x0411 and code page 0x04B0, which is 1200, UTF-16. The
    // table key 041104b0 spells the same pair.
    EXPECT_EQ(variables->children.front().value, (std::vector<unsigned char>{0x11, 0x04, 0xB0, 0x04}));
}

TEST_P(DllResources, VersionServiceReadsTheSameVersion) {
    wchar_t path[MAX_PATH];
    ASSERT_GT(GetModuleFileNameW(module_, path, MAX_PATH), 0u);
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeW(path, &ignored);
    ASSERT_GT(size, 0u);
    std::vector<unsigned char> info(size);
    ASSERT_TRUE(GetFileVersionInfoW(path, 0, size, info.data()));
    void* value = nullptr;
    UINT length = 0;
    // The returned pointer leads into info, which must therefore outlive its use.
    ASSERT_TRUE(VerQueryValueW(info.data(), L"\\StringFileInfo\\041104b0\\FileVersion", &value, &length));
    EXPECT_EQ(std::wstring(static_cast<const wchar_t*>(value)), L"1.2.0.0");
    ASSERT_TRUE(VerQueryValueW(info.data(), L"\\VarFileInfo\\Translation", &value, &length));
    // For this binary value the length is in bytes: one pair of words.
    ASSERT_EQ(length, 4u);
    EXPECT_EQ(static_cast<const WORD*>(value)[0], Japanese);
    EXPECT_EQ(static_cast<const WORD*>(value)[1], 1200);
}

TEST_P(DllResources, ManifestHoldsOnlyItsEmptyRootElement) {
    const std::vector<unsigned char> bytes = ResourceBytes(module_, MAKEINTRESOURCEW(24), ManifestResourceId, Japanese);
    ASSERT_FALSE(bytes.empty());
    std::string text(bytes.begin(), bytes.end());
    // The XML declaration and the white space around elements carry nothing.
    if (text.rfind("<?xml", 0) == 0) text.erase(0, text.find("?>") + 2);
    std::string compact;
    for (char c : text) {
        // Line breaks and tabs go everywhere, spaces only at the start or after a closing bracket.
        // The space between assembly and xmlns therefore stays, while an indented end tag moves up
        // against the start tag.
        if (c != '\n' && c != '\r' && c != '\t' && !(c == ' ' && (compact.empty() || compact.back() == '>')))
            compact.push_back(c);
    }
    EXPECT_EQ(compact, R"(<assembly xmlns="urn:schemas-microsoft-com:asm.v1" manifestVersion="1.0"></assembly>)");
}

// Test names come from the name field, since GoogleTest allows only letters, digits and
// underscores there and a path would not do.
INSTANTIATE_TEST_SUITE_P(ProjectDlls, DllResources, ::testing::ValuesIn(ProjectDlls),
                         [](const ::testing::TestParamInfo<ProjectDll>& info) { return std::string(info.param.name); });

}  // namespace
