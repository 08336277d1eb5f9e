#include "documents/yaml/emitter.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

#include "documents/yaml/scalar.h"

// The emitter of the normalised form: block style with a four-column indent, keys in one fixed
// order, and for every scalar the one style that reads back as the same value.
namespace morl::yaml {
namespace {

// A key longer than this many characters, as written, cannot be an implicit key: the parser
// looks no further than 1024 characters ahead for the ":" that ends a simple key.
constexpr std::size_t maxImplicitKeyChars = 1024;

// ---- UTF-8 ----------------------------------------------------------------------------------

struct CodePoint {
    char32_t value;
    int length; // bytes taken
    bool valid;
};

// Decodes the character at i. A byte that does not start a well-formed sequence is taken alone
// and marked invalid.
CodePoint decode(std::string_view s, std::size_t i) {
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char b0 = byte(i);
    if (b0 < 0x80)
        return {b0, 1, true};
    int length = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC0 ? 2 : 0;
    if (length == 0 || b0 > 0xF4 || i + length > s.size())
        return {b0, 1, false};
    char32_t cp = b0 & (0x7F >> length);
    for (int k = 1; k < length; ++k) {
        unsigned char b = byte(i + k);
        if ((b & 0xC0) != 0x80)
            return {b0, 1, false};
        cp = (cp << 6) | (b & 0x3F);
    }
    static constexpr char32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < smallest[length] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return {b0, 1, false};
    return {cp, length, true};
}

// Characters that may not appear unescaped: controls, DEL, the C1 block, the characters a
// reader takes as line breaks (U+0085, U+2028, U+2029), the byte-order mark and the
// non-characters U+FFFE and U+FFFF. Tab and line feed are decided by the caller.
bool mustEscape(char32_t cp) {
    return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029 ||
           cp == 0xFEFF || cp == 0xFFFE || cp == 0xFFFF;
}

// Letters are the characters of the Unicode categories Lu, Ll, Lt, Lm and Lo.
// clang-format off
constexpr std::pair<char32_t, char32_t> nonAsciiLetters[] = {
    {0xAA, 0xAA}, {0xB5, 0xB5}, {0xBA, 0xBA}, {0xC0, 0xD6}, {0xD8, 0xF6}, {0xF8, 0x2C1},
    {0x2C6, 0x2D1}, {0x2E0, 0x2E4}, {0x2EC, 0x2EC}, {0x2EE, 0x2EE}, {0x370, 0x374}, {0x376, 0x377},
    {0x37A, 0x37D}, {0x37F, 0x37F}, {0x386, 0x386}, {0x388, 0x38A}, {0x38C, 0x38C}, {0x38E, 0x3A1},
    {0x3A3, 0x3F5}, {0x3F7, 0x481}, {0x48A, 0x52F}, {0x531, 0x556}, {0x559, 0x559}, {0x560, 0x588},
    {0x5D0, 0x5EA}, {0x5EF, 0x5F2}, {0x620, 0x64A}, {0x66E, 0x66F}, {0x671, 0x6D3}, {0x6D5, 0x6D5},
    {0x6E5, 0x6E6}, {0x6EE, 0x6EF}, {0x6FA, 0x6FC}, {0x6FF, 0x6FF}, {0x710, 0x710}, {0x712, 0x72F},
    {0x74D, 0x7A5}, {0x7B1, 0x7B1}, {0x7CA, 0x7EA}, {0x7F4, 0x7F5}, {0x7FA, 0x7FA}, {0x800, 0x815},
    {0x81A, 0x81A}, {0x824, 0x824}, {0x828, 0x828}, {0x840, 0x858}, {0x860, 0x86A}, {0x870, 0x887},
    {0x889, 0x88E}, {0x8A0, 0x8C9}, {0x904, 0x939}, {0x93D, 0x93D}, {0x950, 0x950}, {0x958, 0x961},
    {0x971, 0x980}, {0x985, 0x98C}, {0x98F, 0x990}, {0x993, 0x9A8}, {0x9AA, 0x9B0}, {0x9B2, 0x9B2},
    {0x9B6, 0x9B9}, {0x9BD, 0x9BD}, {0x9CE, 0x9CE}, {0x9DC, 0x9DD}, {0x9DF, 0x9E1}, {0x9F0, 0x9F1},
    {0x9FC, 0x9FC}, {0xA05, 0xA0A}, {0xA0F, 0xA10}, {0xA13, 0xA28}, {0xA2A, 0xA30}, {0xA32, 0xA33},
    {0xA35, 0xA36}, {0xA38, 0xA39}, {0xA59, 0xA5C}, {0xA5E, 0xA5E}, {0xA72, 0xA74}, {0xA85, 0xA8D},
    {0xA8F, 0xA91}, {0xA93, 0xAA8}, {0xAAA, 0xAB0}, {0xAB2, 0xAB3}, {0xAB5, 0xAB9}, {0xABD, 0xABD},
    {0xAD0, 0xAD0}, {0xAE0, 0xAE1}, {0xAF9, 0xAF9}, {0xB05, 0xB0C}, {0xB0F, 0xB10}, {0xB13, 0xB28},
    {0xB2A, 0xB30}, {0xB32, 0xB33}, {0xB35, 0xB39}, {0xB3D, 0xB3D}, {0xB5C, 0xB5D}, {0xB5F, 0xB61},
    {0xB71, 0xB71}, {0xB83, 0xB83}, {0xB85, 0xB8A}, {0xB8E, 0xB90}, {0xB92, 0xB95}, {0xB99, 0xB9A},
    {0xB9C, 0xB9C}, {0xB9E, 0xB9F}, {0xBA3, 0xBA4}, {0xBA8, 0xBAA}, {0xBAE, 0xBB9}, {0xBD0, 0xBD0},
    {0xC05, 0xC0C}, {0xC0E, 0xC10}, {0xC12, 0xC28}, {0xC2A, 0xC39}, {0xC3D, 0xC3D}, {0xC58, 0xC5A},
    {0xC5D, 0xC5D}, {0xC60, 0xC61}, {0xC80, 0xC80}, {0xC85, 0xC8C}, {0xC8E, 0xC90}, {0xC92, 0xCA8},
    {0xCAA, 0xCB3}, {0xCB5, 0xCB9}, {0xCBD, 0xCBD}, {0xCDD, 0xCDE}, {0xCE0, 0xCE1}, {0xCF1, 0xCF2},
    {0xD04, 0xD0C}, {0xD0E, 0xD10}, {0xD12, 0xD3A}, {0xD3D, 0xD3D}, {0xD4E, 0xD4E}, {0xD54, 0xD56},
    {0xD5F, 0xD61}, {0xD7A, 0xD7F}, {0xD85, 0xD96}, {0xD9A, 0xDB1}, {0xDB3, 0xDBB}, {0xDBD, 0xDBD},
    {0xDC0, 0xDC6}, {0xE01, 0xE30}, {0xE32, 0xE33}, {0xE40, 0xE46}, {0xE81, 0xE82}, {0xE84, 0xE84},
    {0xE86, 0xE8A}, {0xE8C, 0xEA3}, {0xEA5, 0xEA5}, {0xEA7, 0xEB0}, {0xEB2, 0xEB3}, {0xEBD, 0xEBD},
    {0xEC0, 0xEC4}, {0xEC6, 0xEC6}, {0xEDC, 0xEDF}, {0xF00, 0xF00}, {0xF40, 0xF47}, {0xF49, 0xF6C},
    {0xF88, 0xF8C}, {0x1000, 0x102A}, {0x103F, 0x103F}, {0x1050, 0x1055}, {0x105A, 0x105D},
    {0x1061, 0x1061}, {0x1065, 0x1066}, {0x106E, 0x1070}, {0x1075, 0x1081}, {0x108E, 0x108E},
    {0x10A0, 0x10C5}, {0x10C7, 0x10C7}, {0x10CD, 0x10CD}, {0x10D0, 0x10FA}, {0x10FC, 0x1248},
    {0x124A, 0x124D}, {0x1250, 0x1256}, {0x1258, 0x1258}, {0x125A, 0x125D}, {0x1260, 0x1288},
    {0x128A, 0x128D}, {0x1290, 0x12B0}, {0x12B2, 0x12B5}, {0x12B8, 0x12BE}, {0x12C0, 0x12C0},
    {0x12C2, 0x12C5}, {0x12C8, 0x12D6}, {0x12D8, 0x1310}, {0x1312, 0x1315}, {0x1318, 0x135A},
    {0x1380, 0x138F}, {0x13A0, 0x13F5}, {0x13F8, 0x13FD}, {0x1401, 0x166C}, {0x166F, 0x167F},
    {0x1681, 0x169A}, {0x16A0, 0x16EA}, {0x16F1, 0x16F8}, {0x1700, 0x1711}, {0x171F, 0x1731},
    {0x1740, 0x1751}, {0x1760, 0x176C}, {0x176E, 0x1770}, {0x1780, 0x17B3}, {0x17D7, 0x17D7},
    {0x17DC, 0x17DC}, {0x1820, 0x1878}, {0x1880, 0x1884}, {0x1887, 0x18A8}, {0x18AA, 0x18AA},
    {0x18B0, 0x18F5}, {0x1900, 0x191E}, {0x1950, 0x196D}, {0x1970, 0x1974}, {0x1980, 0x19AB},
    {0x19B0, 0x19C9}, {0x1A00, 0x1A16}, {0x1A20, 0x1A54}, {0x1AA7, 0x1AA7}, {0x1B05, 0x1B33},
    {0x1B45, 0x1B4C}, {0x1B83, 0x1BA0}, {0x1BAE, 0x1BAF}, {0x1BBA, 0x1BE5}, {0x1C00, 0x1C23},
    {0x1C4D, 0x1C4F}, {0x1C5A, 0x1C7D}, {0x1C80, 0x1C88}, {0x1C90, 0x1CBA}, {0x1CBD, 0x1CBF},
    {0x1CE9, 0x1CEC}, {0x1CEE, 0x1CF3}, {0x1CF5, 0x1CF6}, {0x1CFA, 0x1CFA}, {0x1D00, 0x1DBF},
    {0x1E00, 0x1F15}, {0x1F18, 0x1F1D}, {0x1F20, 0x1F45}, {0x1F48, 0x1F4D}, {0x1F50, 0x1F57},
    {0x1F59, 0x1F59}, {0x1F5B, 0x1F5B}, {0x1F5D, 0x1F5D}, {0x1F5F, 0x1F7D}, {0x1F80, 0x1FB4},
    {0x1FB6, 0x1FBC}, {0x1FBE, 0x1FBE}, {0x1FC2, 0x1FC4}, {0x1FC6, 0x1FCC}, {0x1FD0, 0x1FD3},
    {0x1FD6, 0x1FDB}, {0x1FE0, 0x1FEC}, {0x1FF2, 0x1FF4}, {0x1FF6, 0x1FFC}, {0x2071, 0x2071},
    {0x207F, 0x207F}, {0x2090, 0x209C}, {0x2102, 0x2102}, {0x2107, 0x2107}, {0x210A, 0x2113},
    {0x2115, 0x2115}, {0x2119, 0x211D}, {0x2124, 0x2124}, {0x2126, 0x2126}, {0x2128, 0x2128},
    {0x212A, 0x212D}, {0x212F, 0x2139}, {0x213C, 0x213F}, {0x2145, 0x2149}, {0x214E, 0x214E},
    {0x2183, 0x2184}, {0x2C00, 0x2CE4}, {0x2CEB, 0x2CEE}, {0x2CF2, 0x2CF3}, {0x2D00, 0x2D25},
    {0x2D27, 0x2D27}, {0x2D2D, 0x2D2D}, {0x2D30, 0x2D67}, {0x2D6F, 0x2D6F}, {0x2D80, 0x2D96},
    {0x2DA0, 0x2DA6}, {0x2DA8, 0x2DAE}, {0x2DB0, 0x2DB6}, {0x2DB8, 0x2DBE}, {0x2DC0, 0x2DC6},
    {0x2DC8, 0x2DCE}, {0x2DD0, 0x2DD6}, {0x2DD8, 0x2DDE}, {0x2E2F, 0x2E2F}, {0x3005, 0x3006},
    {0x3031, 0x3035}, {0x303B, 0x303C}, {0x3041, 0x3096}, {0x309D, 0x309F}, {0x30A1, 0x30FA},
    {0x30FC, 0x30FF}, {0x3105, 0x312F}, {0x3131, 0x318E}, {0x31A0, 0x31BF}, {0x31F0, 0x31FF},
    {0x3400, 0x4DBF}, {0x4E00, 0xA48C}, {0xA4D0, 0xA4FD}, {0xA500, 0xA60C}, {0xA610, 0xA61F},
    {0xA62A, 0xA62B}, {0xA640, 0xA66E}, {0xA67F, 0xA69D}, {0xA6A0, 0xA6E5}, {0xA717, 0xA71F},
    {0xA722, 0xA788}, {0xA78B, 0xA7CA}, {0xA7D0, 0xA7D1}, {0xA7D3, 0xA7D3}, {0xA7D5, 0xA7D9},
    {0xA7F2, 0xA801}, {0xA803, 0xA805}, {0xA807, 0xA80A}, {0xA80C, 0xA822}, {0xA840, 0xA873},
    {0xA882, 0xA8B3}, {0xA8F2, 0xA8F7}, {0xA8FB, 0xA8FB}, {0xA8FD, 0xA8FE}, {0xA90A, 0xA925},
    {0xA930, 0xA946}, {0xA960, 0xA97C}, {0xA984, 0xA9B2}, {0xA9CF, 0xA9CF}, {0xA9E0, 0xA9E4},
    {0xA9E6, 0xA9EF}, {0xA9FA, 0xA9FE}, {0xAA00, 0xAA28}, {0xAA40, 0xAA42}, {0xAA44, 0xAA4B},
    {0xAA60, 0xAA76}, {0xAA7A, 0xAA7A}, {0xAA7E, 0xAAAF}, {0xAAB1, 0xAAB1}, {0xAAB5, 0xAAB6},
    {0xAAB9, 0xAABD}, {0xAAC0, 0xAAC0}, {0xAAC2, 0xAAC2}, {0xAADB, 0xAADD}, {0xAAE0, 0xAAEA},
    {0xAAF2, 0xAAF4}, {0xAB01, 0xAB06}, {0xAB09, 0xAB0E}, {0xAB11, 0xAB16}, {0xAB20, 0xAB26},
    {0xAB28, 0xAB2E}, {0xAB30, 0xAB5A}, {0xAB5C, 0xAB69}, {0xAB70, 0xABE2}, {0xAC00, 0xD7A3},
    {0xD7B0, 0xD7C6}, {0xD7CB, 0xD7FB}, {0xF900, 0xFA6D}, {0xFA70, 0xFAD9}, {0xFB00, 0xFB06},
    {0xFB13, 0xFB17}, {0xFB1D, 0xFB1D}, {0xFB1F, 0xFB28}, {0xFB2A, 0xFB36}, {0xFB38, 0xFB3C},
    {0xFB3E, 0xFB3E}, {0xFB40, 0xFB41}, {0xFB43, 0xFB44}, {0xFB46, 0xFBB1}, {0xFBD3, 0xFD3D},
    {0xFD50, 0xFD8F}, {0xFD92, 0xFDC7}, {0xFDF0, 0xFDFB}, {0xFE70, 0xFE74}, {0xFE76, 0xFEFC},
    {0xFF21, 0xFF3A}, {0xFF41, 0xFF5A}, {0xFF66, 0xFFBE}, {0xFFC2, 0xFFC7}, {0xFFCA, 0xFFCF},
    {0xFFD2, 0xFFD7}, {0xFFDA, 0xFFDC}, {0x10000, 0x1000B}, {0x1000D, 0x10026}, {0x10028, 0x1003A},
    {0x1003C, 0x1003D}, {0x1003F, 0x1004D}, {0x10050, 0x1005D}, {0x10080, 0x100FA},
    {0x10280, 0x1029C}, {0x102A0, 0x102D0}, {0x10300, 0x1031F}, {0x1032D, 0x10340},
    {0x10342, 0x10349}, {0x10350, 0x10375}, {0x10380, 0x1039D}, {0x103A0, 0x103C3},
    {0x103C8, 0x103CF}, {0x10400, 0x1049D}, {0x104B0, 0x104D3}, {0x104D8, 0x104FB},
    {0x10500, 0x10527}, {0x10530, 0x10563}, {0x10570, 0x1057A}, {0x1057C, 0x1058A},
    {0x1058C, 0x10592}, {0x10594, 0x10595}, {0x10597, 0x105A1}, {0x105A3, 0x105B1},
    {0x105B3, 0x105B9}, {0x105BB, 0x105BC}, {0x10600, 0x10736}, {0x10740, 0x10755},
    {0x10760, 0x10767}, {0x10780, 0x10785}, {0x10787, 0x107B0}, {0x107B2, 0x107BA},
    {0x10800, 0x10805}, {0x10808, 0x10808}, {0x1080A, 0x10835}, {0x10837, 0x10838},
    {0x1083C, 0x1083C}, {0x1083F, 0x10855}, {0x10860, 0x10876}, {0x10880, 0x1089E},
    {0x108E0, 0x108F2}, {0x108F4, 0x108F5}, {0x10900, 0x10915}, {0x10920, 0x10939},
    {0x10980, 0x109B7}, {0x109BE, 0x109BF}, {0x10A00, 0x10A00}, {0x10A10, 0x10A13},
    {0x10A15, 0x10A17}, {0x10A19, 0x10A35}, {0x10A60, 0x10A7C}, {0x10A80, 0x10A9C},
    {0x10AC0, 0x10AC7}, {0x10AC9, 0x10AE4}, {0x10B00, 0x10B35}, {0x10B40, 0x10B55},
    {0x10B60, 0x10B72}, {0x10B80, 0x10B91}, {0x10C00, 0x10C48}, {0x10C80, 0x10CB2},
    {0x10CC0, 0x10CF2}, {0x10D00, 0x10D23}, {0x10E80, 0x10EA9}, {0x10EB0, 0x10EB1},
    {0x10F00, 0x10F1C}, {0x10F27, 0x10F27}, {0x10F30, 0x10F45}, {0x10F70, 0x10F81},
    {0x10FB0, 0x10FC4}, {0x10FE0, 0x10FF6}, {0x11003, 0x11037}, {0x11071, 0x11072},
    {0x11075, 0x11075}, {0x11083, 0x110AF}, {0x110D0, 0x110E8}, {0x11103, 0x11126},
    {0x11144, 0x11144}, {0x11147, 0x11147}, {0x11150, 0x11172}, {0x11176, 0x11176},
    {0x11183, 0x111B2}, {0x111C1, 0x111C4}, {0x111DA, 0x111DA}, {0x111DC, 0x111DC},
    {0x11200, 0x11211}, {0x11213, 0x1122B}, {0x11280, 0x11286}, {0x11288, 0x11288},
    {0x1128A, 0x1128D}, {0x1128F, 0x1129D}, {0x1129F, 0x112A8}, {0x112B0, 0x112DE},
    {0x11305, 0x1130C}, {0x1130F, 0x11310}, {0x11313, 0x11328}, {0x1132A, 0x11330},
    {0x11332, 0x11333}, {0x11335, 0x11339}, {0x1133D, 0x1133D}, {0x11350, 0x11350},
    {0x1135D, 0x11361}, {0x11400, 0x11434}, {0x11447, 0x1144A}, {0x1145F, 0x11461},
    {0x11480, 0x114AF}, {0x114C4, 0x114C5}, {0x114C7, 0x114C7}, {0x11580, 0x115AE},
    {0x115D8, 0x115DB}, {0x11600, 0x1162F}, {0x11644, 0x11644}, {0x11680, 0x116AA},
    {0x116B8, 0x116B8}, {0x11700, 0x1171A}, {0x11740, 0x11746}, {0x11800, 0x1182B},
    {0x118A0, 0x118DF}, {0x118FF, 0x11906}, {0x11909, 0x11909}, {0x1190C, 0x11913},
    {0x11915, 0x11916}, {0x11918, 0x1192F}, {0x1193F, 0x1193F}, {0x11941, 0x11941},
    {0x119A0, 0x119A7}, {0x119AA, 0x119D0}, {0x119E1, 0x119E1}, {0x119E3, 0x119E3},
    {0x11A00, 0x11A00}, {0x11A0B, 0x11A32}, {0x11A3A, 0x11A3A}, {0x11A50, 0x11A50},
    {0x11A5C, 0x11A89}, {0x11A9D, 0x11A9D}, {0x11AB0, 0x11AF8}, {0x11C00, 0x11C08},
    {0x11C0A, 0x11C2E}, {0x11C40, 0x11C40}, {0x11C72, 0x11C8F}, {0x11D00, 0x11D06},
    {0x11D08, 0x11D09}, {0x11D0B, 0x11D30}, {0x11D46, 0x11D46}, {0x11D60, 0x11D65},
    {0x11D67, 0x11D68}, {0x11D6A, 0x11D89}, {0x11D98, 0x11D98}, {0x11EE0, 0x11EF2},
    {0x11FB0, 0x11FB0}, {0x12000, 0x12399}, {0x12480, 0x12543}, {0x12F90, 0x12FF0},
    {0x13000, 0x1342E}, {0x14400, 0x14646}, {0x16800, 0x16A38}, {0x16A40, 0x16A5E},
    {0x16A70, 0x16ABE}, {0x16AD0, 0x16AED}, {0x16B00, 0x16B2F}, {0x16B40, 0x16B43},
    {0x16B63, 0x16B77}, {0x16B7D, 0x16B8F}, {0x16E40, 0x16E7F}, {0x16F00, 0x16F4A},
    {0x16F50, 0x16F50}, {0x16F93, 0x16F9F}, {0x16FE0, 0x16FE1}, {0x16FE3, 0x16FE3},
    {0x17000, 0x187F7}, {0x18800, 0x18CD5}, {0x18D00, 0x18D08}, {0x1AFF0, 0x1AFF3},
    {0x1AFF5, 0x1AFFB}, {0x1AFFD, 0x1AFFE}, {0x1B000, 0x1B122}, {0x1B150, 0x1B152},
    {0x1B164, 0x1B167}, {0x1B170, 0x1B2FB}, {0x1BC00, 0x1BC6A}, {0x1BC70, 0x1BC7C},
    {0x1BC80, 0x1BC88}, {0x1BC90, 0x1BC99}, {0x1D400, 0x1D454}, {0x1D456, 0x1D49C},
    {0x1D49E, 0x1D49F}, {0x1D4A2, 0x1D4A2}, {0x1D4A5, 0x1D4A6}, {0x1D4A9, 0x1D4AC},
    {0x1D4AE, 0x1D4B9}, {0x1D4BB, 0x1D4BB}, {0x1D4BD, 0x1D4C3}, {0x1D4C5, 0x1D505},
    {0x1D507, 0x1D50A}, {0x1D50D, 0x1D514}, {0x1D516, 0x1D51C}, {0x1D51E, 0x1D539},
    {0x1D53B, 0x1D53E}, {0x1D540, 0x1D544}, {0x1D546, 0x1D546}, {0x1D54A, 0x1D550},
    {0x1D552, 0x1D6A5}, {0x1D6A8, 0x1D6C0}, {0x1D6C2, 0x1D6DA}, {0x1D6DC, 0x1D6FA},
    {0x1D6FC, 0x1D714}, {0x1D716, 0x1D734}, {0x1D736, 0x1D74E}, {0x1D750, 0x1D76E},
    {0x1D770, 0x1D788}, {0x1D78A, 0x1D7A8}, {0x1D7AA, 0x1D7C2}, {0x1D7C4, 0x1D7CB},
    {0x1DF00, 0x1DF1E}, {0x1E100, 0x1E12C}, {0x1E137, 0x1E13D}, {0x1E14E, 0x1E14E},
    {0x1E290, 0x1E2AD}, {0x1E2C0, 0x1E2EB}, {0x1E7E0, 0x1E7E6}, {0x1E7E8, 0x1E7EB},
    {0x1E7ED, 0x1E7EE}, {0x1E7F0, 0x1E7FE}, {0x1E800, 0x1E8C4}, {0x1E900, 0x1E943},
    {0x1E94B, 0x1E94B}, {0x1EE00, 0x1EE03}, {0x1EE05, 0x1EE1F}, {0x1EE21, 0x1EE22},
    {0x1EE24, 0x1EE24}, {0x1EE27, 0x1EE27}, {0x1EE29, 0x1EE32}, {0x1EE34, 0x1EE37},
    {0x1EE39, 0x1EE39}, {0x1EE3B, 0x1EE3B}, {0x1EE42, 0x1EE42}, {0x1EE47, 0x1EE47},
    {0x1EE49, 0x1EE49}, {0x1EE4B, 0x1EE4B}, {0x1EE4D, 0x1EE4F}, {0x1EE51, 0x1EE52},
    {0x1EE54, 0x1EE54}, {0x1EE57, 0x1EE57}, {0x1EE59, 0x1EE59}, {0x1EE5B, 0x1EE5B},
    {0x1EE5D, 0x1EE5D}, {0x1EE5F, 0x1EE5F}, {0x1EE61, 0x1EE62}, {0x1EE64, 0x1EE64},
    {0x1EE67, 0x1EE6A}, {0x1EE6C, 0x1EE72}, {0x1EE74, 0x1EE77}, {0x1EE79, 0x1EE7C},
    {0x1EE7E, 0x1EE7E}, {0x1EE80, 0x1EE89}, {0x1EE8B, 0x1EE9B}, {0x1EEA1, 0x1EEA3},
    {0x1EEA5, 0x1EEA9}, {0x1EEAB, 0x1EEBB}, {0x20000, 0x2A6DF}, {0x2A700, 0x2B738},
    {0x2B740, 0x2B81D}, {0x2B820, 0x2CEA1}, {0x2CEB0, 0x2EBE0}, {0x2F800, 0x2FA1D},
    {0x30000, 0x3134A},
};
// clang-format on

bool isLetter(char32_t cp) {
    if (cp < 0x80)
        return (cp >= 'A' && cp <= 'Z') || (cp >= 'a' && cp <= 'z');
    auto it = std::upper_bound(std::begin(nonAsciiLetters), std::end(nonAsciiLetters), cp,
                               [](char32_t c, const auto& range) { return c < range.first; });
    return it != std::begin(nonAsciiLetters) && cp <= std::prev(it)->second;
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// ---- Text styles ----------------------------------------------------------------------------

enum class Style { plain, singleQuoted, doubleQuoted, literal };

// Plain words that other YAML readers take as booleans; quoted so that no reader mistakes them.
bool isBooleanWord(std::string_view s) {
    static constexpr std::string_view words[] = {"y",  "Y",   "yes", "Yes", "YES", "n",
                                                 "N",  "no",  "No",  "NO",  "on",  "On",
                                                 "ON", "off", "Off", "OFF"};
    return std::find(std::begin(words), std::end(words), s) != std::end(words);
}

// Base-60 numbers such as 1:30, 0:59 or -12:30:45.5, which other YAML readers take as numbers:
// an optional sign, a digit, digits and "_", one or more groups of ":" and one or two digits
// (the first of two at most 5), and optionally a point followed by digits and "_".
bool isSexagesimal(std::string_view s) {
    std::size_t i = 0;
    if (i < s.size() && (s[i] == '+' || s[i] == '-'))
        ++i;
    if (i >= s.size() || !isDigit(s[i]))
        return false;
    while (i < s.size() && (isDigit(s[i]) || s[i] == '_'))
        ++i;
    int groups = 0;
    while (i < s.size() && s[i] == ':') {
        ++i;
        if (i + 1 < s.size() && s[i] >= '0' && s[i] <= '5' && isDigit(s[i + 1]))
            i += 2;
        else if (i < s.size() && isDigit(s[i]))
            i += 1;
        else
            return false;
        ++groups;
    }
    if (groups == 0)
        return false;
    if (i == s.size())
        return true;
    if (s[i] != '.')
        return false;
    for (++i; i < s.size(); ++i)
        if (!isDigit(s[i]) && s[i] != '_')
            return false;
    return true;
}

// What one scan of a text finds out about it.
struct TextScan {
    bool escapes = false; // a character that only a double-quoted scalar can hold
    bool lineFeed = false;
    bool tab = false;
    bool spaceBeforeBreak = false; // a line other than the last ends with a space
    bool commentOrValue = false;   // " #" or ": " (or a final ":") inside
};

enum ByteClass : unsigned char {
    ordinaryByte,
    colonByte,
    hashByte,
    lineFeedByte,
    tabByte,
    controlByte,
    leadByte
};

constexpr std::array<ByteClass, 256> byteClasses = [] {
    std::array<ByteClass, 256> classes{};
    for (int c = 0; c < 0x20; ++c)
        classes[c] = controlByte;
    classes[0x7F] = controlByte;
    for (int c = 0x80; c < 0x100; ++c)
        classes[c] = leadByte;
    classes[':'] = colonByte;
    classes['#'] = hashByte;
    classes['\n'] = lineFeedByte;
    classes['\t'] = tabByte;
    return classes;
}();

// The bytes among the eight of w (first byte lowest) that are not ordinary: a control byte
// or DEL, a byte of a multi-byte character, ":" or "#". The lowest flag marks the first such
// byte exactly; flags above it may be spurious.
// A text of several lines is written as a literal block or double-quoted, where ":" and "#"
// mean nothing: there only the other bytes are looked at.
std::uint64_t unordinaryBytes(std::uint64_t w, bool multiLine) {
    constexpr std::uint64_t ones = 0x0101010101010101;
    constexpr std::uint64_t highs = 0x8080808080808080;
    auto zeroBytes = [](std::uint64_t v) { return (v - ones) & ~v & highs; };
    std::uint64_t below20 = (w - ones * 0x20) & ~w & highs;
    std::uint64_t above7e = ((w + ones * (0x7f - 0x7e)) | w) & highs;
    if (multiLine)
        return below20 | above7e;
    return below20 | above7e | zeroBytes(w ^ (ones * ':')) | zeroBytes(w ^ (ones * '#'));
}

TextScan scanText(std::string_view s) {
    TextScan scan;
    const std::size_t n = s.size();
    const bool multiLine = std::memchr(s.data(), '\n', n) != nullptr;
    for (std::size_t i = 0; i < n;) {
        // Ordinary bytes, the bulk of any text, eight at a time, up to the next other one.
        ByteClass byteClass = ordinaryByte;
        while (i + 8 <= n) {
            std::uint64_t w;
            std::memcpy(&w, s.data() + i, 8);
            if constexpr (std::endian::native == std::endian::big)
                w = __builtin_bswap64(w);
            if (std::uint64_t flags = unordinaryBytes(w, multiLine)) {
                i += static_cast<std::size_t>(std::countr_zero(flags)) / 8;
                byteClass = byteClasses[static_cast<unsigned char>(s[i])];
                break;
            }
            i += 8;
        }
        if (byteClass == ordinaryByte) {
            while (i < n &&
                   (byteClass = byteClasses[static_cast<unsigned char>(s[i])]) == ordinaryByte)
                ++i;
            if (i == n)
                return scan;
        }
        switch (byteClass) {
        case ordinaryByte:
            break;
        case colonByte:
            scan.commentOrValue = scan.commentOrValue || i + 1 == n || s[i + 1] == ' ';
            break;
        case hashByte:
            scan.commentOrValue = scan.commentOrValue || (i > 0 && s[i - 1] == ' ');
            break;
        case lineFeedByte:
            scan.lineFeed = true;
            scan.spaceBeforeBreak = scan.spaceBeforeBreak || (i > 0 && s[i - 1] == ' ');
            break;
        case tabByte:
            scan.tab = true;
            break;
        case controlByte:
            scan.escapes = true;
            return scan;
        case leadByte: {
            CodePoint cp = decode(s, i);
            if (!cp.valid || mustEscape(cp.value)) {
                scan.escapes = true;
                return scan;
            }
            i += cp.length;
            continue;
        }
        }
        ++i;
    }
    return scan;
}

// Whether a one-line text without tabs or escapes, and without ": " or " #" inside, can stand
// as a plain scalar in block context: no surrounding spaces, no leading indicator, no
// document marker.
bool plainStartAndEnd(std::string_view s) {
    if (s.front() == ' ' || s.back() == ' ')
        return false;
    static constexpr std::string_view leadingIndicators = "#,[]{}&*!|>'\"%@`";
    if (leadingIndicators.find(s.front()) != std::string_view::npos)
        return false;
    if ((s.front() == '-' || s.front() == '?' || s.front() == ':') &&
        (s.size() == 1 || s[1] == ' '))
        return false;
    return !s.starts_with("---") && !s.starts_with("...");
}

// Whether a plain scalar with this text would read as something other than this text.
bool readsAsOtherType(std::string_view s) {
    char first = s.front();
    if (isDigit(first) || first == '+' || first == '-' || first == '.')
        return isSexagesimal(s) || !readsAsText(s);
    // Apart from numbers, dates and the infinities, only the null, boolean and yes/no/on/off
    // words read as another type, and none is longer than five letters: long texts, the bulk
    // of a document, skip the typing.
    if (s.size() > 5)
        return false;
    return isBooleanWord(s) || !readsAsText(s);
}

// The characters of common words, names and paths: letters, digits, "_", "-", "." and "/".
constexpr std::array<bool, 256> wordChars = [] {
    std::array<bool, 256> chars{};
    for (int c = 0; c < 256; ++c)
        chars[c] = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                   c == '_' || c == '-' || c == '.' || c == '/';
    return chars;
}();

// Whether a text is a word, name or path that starts with a letter or "/": nothing in it can
// need quotes, so only the few short words that read as null or a boolean are not plain.
bool isWord(std::string_view s) {
    char first = s.front();
    if (!((first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z') || first == '/'))
        return false;
    std::size_t i = 1;
    // Eight bytes at a time: each must lie in one of the ranges of word characters.
    constexpr std::uint64_t ones = 0x0101010101010101;
    constexpr std::uint64_t highs = 0x8080808080808080;
    auto inRange = [](std::uint64_t w, std::uint64_t low, std::uint64_t high) {
        return (w + ones * (0x80 - low)) & ~(w + ones * (0x7f - high)) & highs;
    };
    for (; i + 8 <= s.size(); i += 8) {
        std::uint64_t w;
        std::memcpy(&w, s.data() + i, 8);
        if ((w & highs) != 0)
            return false;
        std::uint64_t word = inRange(w, '-', '9') | inRange(w, 'A', 'Z') | inRange(w, '_', '_') |
                             inRange(w, 'a', 'z');
        if (word != highs)
            return false;
    }
    for (; i < s.size(); ++i)
        if (!wordChars[static_cast<unsigned char>(s[i])])
            return false;
    return true;
}

Style textStyle(std::string_view s) {
    if (s.empty())
        return Style::doubleQuoted;
    if (isWord(s))
        return s.size() <= 5 && readsAsOtherType(s) ? Style::doubleQuoted : Style::plain;
    TextScan scan = scanText(s);
    if (scan.escapes)
        return Style::doubleQuoted;
    if (scan.lineFeed) {
        // A literal block whose first line starts with a blank needs an indentation
        // indicator; a space at the end of a line would not survive every reader.
        bool leadingBlank = s.front() == '\n' || s.front() == ' ' || s.front() == '\t';
        if (leadingBlank || scan.spaceBeforeBreak || s.back() == ' ')
            return Style::doubleQuoted;
        return Style::literal;
    }
    if (scan.tab)
        return Style::doubleQuoted;
    if (scan.commentOrValue || !plainStartAndEnd(s))
        return Style::singleQuoted;
    if (readsAsOtherType(s))
        return Style::doubleQuoted;
    return Style::plain;
}

// ---- Scalar writers -------------------------------------------------------------------------

void appendHex(std::string& out, std::uint32_t value, int digits) {
    static constexpr char hex[] = "0123456789ABCDEF";
    for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4)
        out += hex[(value >> shift) & 0xF];
}

// The characters with escapes of their own; U+0085, U+2028 and U+2029 among them, which a
// reader would otherwise take as line breaks.
constexpr std::pair<char32_t, std::string_view> shortEscapes[] = {
    {'"', "\\\""}, {'\\', "\\\\"}, {0x00, "\\0"},   {0x07, "\\a"},  {0x08, "\\b"},
    {0x09, "\\t"}, {0x0A, "\\n"},  {0x0B, "\\v"},   {0x0C, "\\f"},  {0x0D, "\\r"},
    {0x1B, "\\e"}, {0x85, "\\N"},  {0x2028, "\\L"}, {0x2029, "\\P"}};

void appendDoubleQuoted(std::string& out, std::string_view s) {
    out += '"';
    for (std::size_t i = 0; i < s.size();) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        CodePoint cp = decode(s, i);
        i += cp.length;
        if (!cp.valid) {
            // Not from the reader, which takes only well-formed input; kept visible.
            out += "\\x";
            appendHex(out, cp.value, 2);
            continue;
        }
        auto shortEscape = std::find_if(std::begin(shortEscapes), std::end(shortEscapes),
                                        [&](const auto& e) { return e.first == cp.value; });
        if (shortEscape != std::end(shortEscapes)) {
            out += shortEscape->second;
            continue;
        }
        if (!mustEscape(cp.value)) {
            out.append(s.substr(i - cp.length, cp.length));
        } else if (cp.value <= 0xFF) {
            out += "\\x";
            appendHex(out, cp.value, 2);
        } else {
            out += "\\u";
            appendHex(out, cp.value, 4);
        }
    }
    out += '"';
}

void appendSingleQuoted(std::string& out, std::string_view s) {
    out += '\'';
    for (char c : s) {
        if (c == '\'')
            out += '\'';
        out += c;
    }
    out += '\'';
}

// "|" with "-" when the text has no final line feed and "+" when it has several; every line
// indented, empty lines left empty.
void appendLiteral(std::string& out, std::string_view s, int indent) {
    std::size_t body = s.find_last_not_of('\n') + 1;
    std::size_t finalBreaks = s.size() - body;
    out += finalBreaks == 0 ? "|-\n" : finalBreaks == 1 ? "|\n" : "|+\n";
    // Written in place, one line after another, into room made once.
    auto lines = static_cast<std::size_t>(std::count(s.begin(), s.begin() + body, '\n')) + 1;
    std::size_t at = out.size();
    out.resize(at + body + lines * (static_cast<std::size_t>(indent) + 1) +
               (finalBreaks > 1 ? finalBreaks - 1 : 0));
    char* to = out.data();
    for (std::size_t start = 0; start < body;) {
        std::size_t end = s.find('\n', start);
        if (end > body)
            end = body;
        if (end > start) {
            std::memset(to + at, ' ', static_cast<std::size_t>(indent));
            at += static_cast<std::size_t>(indent);
            std::memcpy(to + at, s.data() + start, end - start);
            at += end - start;
        }
        to[at++] = '\n';
        start = end + 1;
    }
    if (finalBreaks > 1) {
        std::memset(to + at, '\n', finalBreaks - 1);
        at += finalBreaks - 1;
    }
    out.resize(at); // empty lines take no indent
}

// The shortest digits that read back as the same number, laid out in plain decimal when the
// decimal exponent is from -4 to 5 and in exponent form (sign, two digits at least) otherwise.
void appendFloat(std::string& out, double d) {
    if (std::isnan(d)) {
        out += ".nan";
        return;
    }
    if (std::isinf(d)) {
        out += d < 0 ? "-.inf" : ".inf";
        return;
    }
    if (d == 0) {
        // "-0" would read back as the integer 0.
        out += std::signbit(d) ? "-0.0" : "0";
        return;
    }
    char buf[64];
    auto [end, ec] =
        std::to_chars(buf, buf + sizeof buf, std::fabs(d), std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(end - buf));
    std::size_t e = sci.find('e');
    char digits[32];
    std::size_t count = 0;
    for (char c : sci.substr(0, e))
        if (c != '.')
            digits[count++] = c;
    int exponent = 0;
    std::from_chars(sci.data() + e + 2, sci.data() + sci.size(), exponent);
    if (sci[e + 1] == '-')
        exponent = -exponent;

    if (d < 0)
        out += '-';
    std::string_view all(digits, count);
    if (exponent >= 0 && exponent <= 5) {
        auto whole = static_cast<std::size_t>(exponent) + 1;
        if (count <= whole) {
            out.append(all);
            out.append(whole - count, '0');
        } else {
            out.append(all.substr(0, whole));
            out += '.';
            out.append(all.substr(whole));
        }
    } else if (exponent < 0 && exponent >= -4) {
        out += "0.";
        out.append(static_cast<std::size_t>(-exponent - 1), '0');
        out.append(all);
    } else {
        out += all[0];
        if (count > 1) {
            out += '.';
            out.append(all.substr(1));
        }
        out += exponent < 0 ? "e-" : "e+";
        int magnitude = std::abs(exponent);
        if (magnitude < 10)
            out += '0';
        char exp[8];
        auto expEnd = std::to_chars(exp, exp + sizeof exp, magnitude).ptr;
        out.append(exp, expEnd);
    }
}

void appendTwoDigits(std::string& out, int value) {
    out += static_cast<char>('0' + value / 10);
    out += static_cast<char>('0' + value % 10);
}

// RFC 3339 in the timestamp's own offset: "Z" for zero, the fraction without trailing zeros.
void appendTimestamp(std::string& out, const Timestamp& t) {
    char year[16];
    int written = 0;
    if (t.year >= 0 && t.year <= 9999) {
        for (int div = 1000; div > 0; div /= 10)
            year[written++] = static_cast<char>('0' + t.year / div % 10);
    } else {
        written = static_cast<int>(std::to_chars(year, year + sizeof year, t.year).ptr - year);
    }
    out.append(year, static_cast<std::size_t>(written));
    out += '-';
    appendTwoDigits(out, t.month);
    out += '-';
    appendTwoDigits(out, t.day);
    out += 'T';
    appendTwoDigits(out, t.hour);
    out += ':';
    appendTwoDigits(out, t.minute);
    out += ':';
    appendTwoDigits(out, t.second);
    if (t.nanosecond != 0) {
        char fraction[9];
        std::uint32_t rest = t.nanosecond;
        for (int k = 8; k >= 0; --k, rest /= 10)
            fraction[k] = static_cast<char>('0' + rest % 10);
        std::size_t length = 9;
        while (fraction[length - 1] == '0')
            --length;
        out += '.';
        out.append(fraction, length);
    }
    if (t.offsetMinutes == 0) {
        out += 'Z';
        return;
    }
    out += t.offsetMinutes < 0 ? '-' : '+';
    int minutes = std::abs(t.offsetMinutes);
    appendTwoDigits(out, minutes / 60);
    out += ':';
    appendTwoDigits(out, minutes % 60);
}

template <class Integer> void appendInteger(std::string& out, Integer value) {
    char buf[24];
    out.append(buf, std::to_chars(buf, buf + sizeof buf, value).ptr);
}

// Appends a non-text scalar on the current line, without a line feed.
void appendOtherScalar(std::string& out, const Value& v) {
    std::visit(
        [&](const auto& x) {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, Null>)
                out += "null";
            else if constexpr (std::is_same_v<T, bool>)
                out += x ? "true" : "false";
            else if constexpr (std::is_same_v<T, std::int64_t> || std::is_same_v<T, std::uint64_t>)
                appendInteger(out, x);
            else if constexpr (std::is_same_v<T, double>)
                appendFloat(out, x);
            else if constexpr (std::is_same_v<T, Timestamp>)
                appendTimestamp(out, x);
        },
        v.v);
}

bool isCollection(const Value& v) {
    return v.is<Sequence>() || v.is<Mapping>();
}

// Appends a text on the current line in the style given, without a line feed. Literal blocks
// are the callers' to write; one that reaches here is double-quoted, which reads back alike.
void appendOnLine(std::string& out, std::string_view text, Style style) {
    switch (style) {
    case Style::plain:
        out.append(text);
        break;
    case Style::singleQuoted:
        appendSingleQuoted(out, text);
        break;
    case Style::doubleQuoted:
    case Style::literal:
        appendDoubleQuoted(out, text);
        break;
    }
}

// Appends a scalar and its line feed; a literal block's lines get blockIndent columns.
void appendScalar(std::string& out, const Value& v, int blockIndent) {
    if (v.is<std::string>()) {
        appendText(out, v.as<std::string>(), blockIndent);
        return;
    }
    appendOtherScalar(out, v);
    out += '\n';
}

// ---- Key order ------------------------------------------------------------------------------

int sign(bool less) {
    return less ? -1 : 1;
}

// Runs of digits compare by value (leading zeros dropped, then length, then digits); on equal
// values the shorter run first. No conversion, so runs of any length compare exactly.
int compareDigitRuns(std::string_view a, std::string_view b) {
    std::string_view av = a.substr(std::min(a.find_first_not_of('0'), a.size()));
    std::string_view bv = b.substr(std::min(b.find_first_not_of('0'), b.size()));
    if (av.size() != bv.size())
        return sign(av.size() < bv.size());
    if (int c = av.compare(bv))
        return sign(c < 0);
    if (a.size() != b.size())
        return sign(a.size() < b.size());
    return 0;
}

enum CharClass { otherChar, digitChar, letterChar };

// Where two texts first differ: digit runs by value; two letters or two other characters by
// code point; otherwise other characters before digits before letters, except right after a
// digit, where a letter comes before any other character (a1b before a1-).
int compareTexts(std::string_view a, std::string_view b) {
    // The common case first: the texts differ at an ASCII character that is not a digit,
    // after a shared start without digits.
    std::size_t k = 0;
    std::size_t shorter = std::min(a.size(), b.size());
    while (k < shorter && a[k] == b[k] && !isDigit(a[k]) && static_cast<unsigned char>(a[k]) < 0x80)
        ++k;
    if (k == shorter)
        return a.size() == b.size() ? 0 : sign(a.size() < b.size());
    {
        auto x = static_cast<unsigned char>(a[k]);
        auto y = static_cast<unsigned char>(b[k]);
        if (x < 0x80 && y < 0x80 && !isDigit(a[k]) && !isDigit(b[k])) {
            bool letterX = isLetter(x);
            bool letterY = isLetter(y);
            return letterX == letterY ? sign(x < y) : sign(letterY);
        }
    }
    std::size_t i = k;
    std::size_t j = k;
    bool afterDigit = false;
    while (i < a.size() && j < b.size()) {
        if (isDigit(a[i]) && isDigit(b[j])) {
            std::size_t ie = i;
            std::size_t je = j;
            while (ie < a.size() && isDigit(a[ie]))
                ++ie;
            while (je < b.size() && isDigit(b[je]))
                ++je;
            if (int c = compareDigitRuns(a.substr(i, ie - i), b.substr(j, je - j)))
                return c;
            i = ie;
            j = je;
            afterDigit = true;
            continue;
        }
        if (a[i] == b[j] && static_cast<unsigned char>(a[i]) < 0x80) {
            ++i;
            ++j;
            afterDigit = false;
            continue;
        }
        auto ascii = [](char c) { return CodePoint{static_cast<unsigned char>(c), 1, true}; };
        CodePoint ca = static_cast<unsigned char>(a[i]) < 0x80 ? ascii(a[i]) : decode(a, i);
        CodePoint cb = static_cast<unsigned char>(b[j]) < 0x80 ? ascii(b[j]) : decode(b, j);
        // A stray byte orders after every character, apart from well-formed ones.
        char32_t pa = ca.valid ? ca.value : 0x110000 + ca.value;
        char32_t pb = cb.valid ? cb.value : 0x110000 + cb.value;
        if (pa == pb) {
            i += ca.length;
            j += cb.length;
            afterDigit = false;
            continue;
        }
        auto classOf = [](char32_t p) {
            return p < 0x80 && isDigit(static_cast<char>(p)) ? digitChar
                   : isLetter(p)                             ? letterChar
                                                             : otherChar;
        };
        CharClass classA = classOf(pa);
        CharClass classB = classOf(pb);
        if (classA == classB)
            return sign(pa < pb);
        if (afterDigit)
            return sign(classA == letterChar);
        return sign(classA < classB);
    }
    if (i < a.size())
        return 1;
    return j < b.size() ? -1 : 0;
}

// Exact comparisons of every 64-bit integer and every double need 64 bits of mantissa.
static_assert(std::numeric_limits<long double>::digits >= 64);

long double numberValue(const Value& v) {
    if (v.is<bool>())
        return v.as<bool>() ? 1 : 0;
    if (v.is<std::int64_t>())
        return static_cast<long double>(v.as<std::int64_t>());
    if (v.is<std::uint64_t>())
        return static_cast<long double>(v.as<std::uint64_t>());
    return v.as<double>();
}

// The type a number reads back as once written: booleans, signed, unsigned, float. A float
// with an integral value below a million is written without a point or an exponent (1.0 as
// 1), and reads back as a signed integer; -0.0 keeps its point.
int writtenType(const Value& v) {
    if (v.is<bool>())
        return 0;
    if (v.is<std::int64_t>())
        return 1;
    if (v.is<std::uint64_t>())
        return 2;
    double d = v.as<double>();
    bool integral = d == std::trunc(d) && std::fabs(d) < 1e6 && !(d == 0 && std::signbit(d));
    return integral ? 1 : 3;
}

// Numbers by value, NaN after every other number; on equal values by the type they read back
// as, so that a written mapping orders its keys alike once read back: booleans, then signed
// (1.0 with 1), unsigned and float (-0.0 after 0.0).
int compareNumbers(const Value& a, const Value& b) {
    bool nanA = a.is<double>() && std::isnan(a.as<double>());
    bool nanB = b.is<double>() && std::isnan(b.as<double>());
    if (nanA || nanB)
        return nanA == nanB ? 0 : sign(nanB);
    long double x = numberValue(a);
    long double y = numberValue(b);
    if (x != y)
        return sign(x < y);
    int typeA = writtenType(a);
    int typeB = writtenType(b);
    return typeA == typeB ? 0 : sign(typeA < typeB);
}

std::int64_t daysFromCivil(std::int64_t y, int m, int d) {
    y -= m <= 2;
    std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    std::int64_t yoe = y - era * 400;
    std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

// Timestamps by the instant they name, then by offset.
int compareTimestamps(const Timestamp& a, const Timestamp& b) {
    auto seconds = [](const Timestamp& t) {
        return daysFromCivil(t.year, t.month, t.day) * 86400 + t.hour * 3600 + t.minute * 60 +
               t.second - std::int64_t{t.offsetMinutes} * 60;
    };
    std::int64_t sa = seconds(a);
    std::int64_t sb = seconds(b);
    if (sa != sb)
        return sign(sa < sb);
    if (a.nanosecond != b.nanosecond)
        return sign(a.nanosecond < b.nanosecond);
    if (a.offsetMinutes != b.offsetMinutes)
        return sign(a.offsetMinutes < b.offsetMinutes);
    return 0;
}

int typeRank(const Value& v) {
    if (v.is<Null>())
        return 1;
    if (v.is<std::string>())
        return 2;
    if (v.is<Timestamp>())
        return 3;
    if (v.is<Sequence>())
        return 4;
    if (v.is<Mapping>())
        return 5;
    return 0; // booleans and numbers
}

using Entry = std::pair<Value, Value>;

// The entries of a mapping in key order, as pointers into it. Small mappings, the usual
// case, are sorted in place without allocating.
class SortedEntries {
public:
    explicit SortedEntries(const Mapping& mapping) {
        const Entry** begin = inline_;
        if (mapping.size() > std::size(inline_)) {
            heap_.resize(mapping.size());
            begin = heap_.data();
        }
        for (const Entry& entry : mapping)
            begin[size_++] = &entry;
        std::sort(begin, begin + size_, [](const Entry* a, const Entry* b) {
            // Text keys, the usual case, straight to the comparison of texts.
            if (a->first.is<std::string>() && b->first.is<std::string>())
                return compareTexts(a->first.as<std::string>(), b->first.as<std::string>()) < 0;
            return compareKeys(a->first, b->first) < 0;
        });
        begin_ = begin;
    }
    SortedEntries(const SortedEntries&) = delete;
    SortedEntries& operator=(const SortedEntries&) = delete;

    std::size_t size() const { return size_; }
    const Entry& operator[](std::size_t k) const { return *begin_[k]; }

private:
    const Entry* inline_[16];
    std::vector<const Entry*> heap_;
    const Entry** begin_ = nullptr;
    std::size_t size_ = 0;
};

int compareSequences(const Sequence& a, const Sequence& b) {
    for (std::size_t k = 0; k < a.size() && k < b.size(); ++k)
        if (int c = compareKeys(a[k], b[k]))
            return c;
    return a.size() == b.size() ? 0 : sign(a.size() < b.size());
}

// Mappings as the sequences of their entries in key order.
int compareMappings(const Mapping& a, const Mapping& b) {
    SortedEntries ea(a);
    SortedEntries eb(b);
    for (std::size_t k = 0; k < ea.size() && k < eb.size(); ++k) {
        if (int c = compareKeys(ea[k].first, eb[k].first))
            return c;
        if (int c = compareKeys(ea[k].second, eb[k].second))
            return c;
    }
    return ea.size() == eb.size() ? 0 : sign(ea.size() < eb.size());
}

// ---- Block layout ---------------------------------------------------------------------------

// Nested entries and sequence dashes stand at the next multiple of four right of their key.
int nestedColumn(int keyColumn) {
    return (keyColumn / 4 + 1) * 4;
}

void indent(std::string& out, int columns) {
    out.append(static_cast<std::size_t>(columns), ' ');
}

std::size_t countChars(std::string_view s) {
    std::size_t n = 0;
    for (char c : s)
        n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return n;
}

void appendSortedEntries(std::string& out, const Mapping& mapping, int column, bool firstInline);

// Appends a node that continues the current line after "- ", "? " or ": ", whose content
// stands at column: a scalar, the first item or entry of a collection (the rest below it), or
// an empty collection.
void appendCompact(std::string& out, const Value& v, int column) {
    if (v.is<Sequence>()) {
        const Sequence& items = v.as<Sequence>();
        if (items.empty())
            out += "[]\n";
        for (std::size_t k = 0; k < items.size(); ++k) {
            if (k > 0)
                indent(out, column);
            out += "- ";
            appendCompact(out, items[k], column + 2);
        }
    } else if (v.is<Mapping>()) {
        if (v.as<Mapping>().empty())
            out += "{}\n";
        else
            appendSortedEntries(out, v.as<Mapping>(), column, true);
    } else {
        appendScalar(out, v, column);
    }
}

// Appends the key of an entry followed by ":" when it can stand as an implicit key: a
// scalar written on one line and short enough for the parser to find its ":".
bool appendImplicitKey(std::string& out, const Value& key) {
    if (isCollection(key))
        return false;
    std::size_t start = out.size();
    if (key.is<std::string>()) {
        const std::string& text = key.as<std::string>();
        Style style = textStyle(text);
        if (style == Style::literal)
            return false;
        appendOnLine(out, text, style);
    } else {
        appendOtherScalar(out, key);
    }
    std::size_t length = out.size() - start;
    if (length > maxImplicitKeyChars &&
        countChars(std::string_view(out).substr(start)) > maxImplicitKeyChars) {
        out.resize(start);
        return false;
    }
    out += ':';
    return true;
}

// One entry whose key starts at column, at the current position of the line.
void appendEntry(std::string& out, const Value& key, const Value& value, int column) {
    if (appendImplicitKey(out, key)) {
        appendEntryValue(out, value, column);
        return;
    }
    out += "? ";
    appendCompact(out, key, column + 2);
    indent(out, column);
    out += ": ";
    appendCompact(out, value, column + 2);
}

void appendSortedEntries(std::string& out, const Mapping& mapping, int column, bool firstInline) {
    SortedEntries order(mapping);
    for (std::size_t k = 0; k < order.size(); ++k) {
        if (k > 0 || !firstInline)
            indent(out, column);
        appendEntry(out, order[k].first, order[k].second, column);
    }
}

} // namespace

std::string writtenScalar(const Value& scalar) {
    std::string out;
    appendCompact(out, scalar, 0);
    out.pop_back(); // the final line feed
    return out;
}

int compareKeys(const Value& a, const Value& b) {
    int rankA = typeRank(a);
    int rankB = typeRank(b);
    if (rankA != rankB)
        return sign(rankA < rankB);
    switch (rankA) {
    case 0:
        return compareNumbers(a, b);
    case 2:
        return compareTexts(a.as<std::string>(), b.as<std::string>());
    case 3:
        return compareTimestamps(a.as<Timestamp>(), b.as<Timestamp>());
    case 4:
        return compareSequences(a.as<Sequence>(), b.as<Sequence>());
    case 5:
        return compareMappings(a.as<Mapping>(), b.as<Mapping>());
    default:
        return 0; // null
    }
}

void appendText(std::string& out, std::string_view text, int blockIndent) {
    Style style = textStyle(text);
    if (style == Style::literal) {
        appendLiteral(out, text, blockIndent);
        return; // ends with its own line feed
    }
    appendOnLine(out, text, style);
    out += '\n';
}

void appendEntryValue(std::string& out, const Value& value, int keyColumn) {
    int column = nestedColumn(keyColumn);
    if (value.is<Sequence>()) {
        const Sequence& items = value.as<Sequence>();
        if (items.empty()) {
            out += " []\n";
            return;
        }
        out += '\n';
        for (const Value& item : items) {
            indent(out, column);
            out += "- ";
            appendCompact(out, item, column + 2);
        }
    } else if (value.is<Mapping>()) {
        if (value.as<Mapping>().empty()) {
            out += " {}\n";
            return;
        }
        out += '\n';
        appendSortedEntries(out, value.as<Mapping>(), column, false);
    } else {
        out += ' ';
        appendScalar(out, value, column);
    }
}

void appendEntries(std::string& out, const Mapping& mapping, int column) {
    appendSortedEntries(out, mapping, column, false);
}

} // namespace morl::yaml
