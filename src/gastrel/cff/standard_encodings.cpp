// The encodings every PostScript interpreter carries, as the PostScript
// Language Reference Manual, Appendix E, publishes them. StandardEncoding
// and ExpertEncoding are also the two predefined CFF encodings.
#include "gastrel/cff/cff.h"

namespace gastrel::cff {

namespace {

// Eight codes a row; the comment is the row's first code.
constexpr EncodingVector STANDARD = {
    "", "", "", "", "", "", "", "",  // 0x00
    "", "", "", "", "", "", "", "",  // 0x08
    "", "", "", "", "", "", "", "",  // 0x10
    "", "", "", "", "", "", "", "",  // 0x18
    "space", "exclam", "quotedbl", "numbersign", "dollar", "percent", "ampersand", "quoteright",  // 0x20
    "parenleft", "parenright", "asterisk", "plus", "comma", "hyphen", "period", "slash",  // 0x28
    "zero", "one", "two", "three", "four", "five", "six", "seven",  // 0x30
    "eight", "nine", "colon", "semicolon", "less", "equal", "greater", "question",  // 0x38
    "at", "A", "B", "C", "D", "E", "F", "G",  // 0x40
    "H", "I", "J", "K", "L", "M", "N", "O",  // 0x48
    "P", "Q", "R", "S", "T", "U", "V", "W",  // 0x50
    "X", "Y", "Z", "bracketleft", "backslash", "bracketright", "asciicircum", "underscore",  // 0x58
    "quoteleft", "a", "b", "c", "d", "e", "f", "g",  // 0x60
    "h", "i", "j", "k", "l", "m", "n", "o",  // 0x68
    "p", "q", "r", "s", "t", "u", "v", "w",  // 0x70
    "x", "y", "z", "braceleft", "bar", "braceright", "asciitilde", "",  // 0x78
    "", "", "", "", "", "", "", "",  // 0x80
    "", "", "", "", "", "", "", "",  // 0x88
    "", "", "", "", "", "", "", "",  // 0x90
    "", "", "", "", "", "", "", "",  // 0x98
    "", "exclamdown", "cent", "sterling", "fraction", "yen", "florin", "section",  // 0xA0
    "currency", "quotesingle", "quotedblleft", "guillemotleft", "guilsinglleft", "guilsinglright", "fi", "fl",  // 0xA8
    "", "endash", "dagger", "daggerdbl", "periodcentered", "", "paragraph", "bullet",  // 0xB0
    "quotesinglbase", "quotedblbase", "quotedblright", "guillemotright", "ellipsis", "perthousand", "",
    "questiondown",  // 0xB8
    "", "grave", "acute", "circumflex", "tilde", "macron", "breve", "dotaccent",  // 0xC0
    "dieresis", "", "ring", "cedilla", "", "hungarumlaut", "ogonek", "caron",  // 0xC8
    "emdash", "", "", "", "", "", "", "",  // 0xD0
    "", "", "", "", "", "", "", "",  // 0xD8
    "", "AE", "", "ordfeminine", "", "", "", "",  // 0xE0
    "Lslash", "Oslash", "OE", "ordmasculine", "", "", "", "",  // 0xE8
    "", "ae", "", "", "", "dotlessi", "", "",  // 0xF0
    "lslash", "oslash", "oe", "germandbls", "", "", "", "",  // 0xF8
};

// The upper half of ISOLatin1Encoding; the lower half is StandardEncoding's
// but for the minus sign at 0x2D.
constexpr std::array<std::string_view, 128> LATIN1_UPPER_HALF = {
    "", "", "", "", "", "", "", "",  // 0x80
    "", "", "", "", "", "", "", "",  // 0x88
    "dotlessi", "grave", "acute", "circumflex", "tilde", "macron", "breve", "dotaccent",  // 0x90
    "dieresis", "", "ring", "cedilla", "", "hungarumlaut", "ogonek", "caron",  // 0x98
    "space", "exclamdown", "cent", "sterling", "currency", "yen", "brokenbar", "section",  // 0xA0
    "dieresis", "copyright", "ordfeminine", "guillemotleft", "logicalnot", "hyphen", "registered", "macron",  // 0xA8
    "degree", "plusminus", "twosuperior", "threesuperior", "acute", "mu", "paragraph", "periodcentered",  // 0xB0
    "cedilla", "onesuperior", "ordmasculine", "guillemotright", "onequarter", "onehalf", "threequarters",
    "questiondown",  // 0xB8
    "Agrave", "Aacute", "Acircumflex", "Atilde", "Adieresis", "Aring", "AE", "Ccedilla",  // 0xC0
    "Egrave", "Eacute", "Ecircumflex", "Edieresis", "Igrave", "Iacute", "Icircumflex", "Idieresis",  // 0xC8
    "Eth", "Ntilde", "Ograve", "Oacute", "Ocircumflex", "Otilde", "Odieresis", "multiply",  // 0xD0
    "Oslash", "Ugrave", "Uacute", "Ucircumflex", "Udieresis", "Yacute", "Thorn", "germandbls",  // 0xD8
    "agrave", "aacute", "acircumflex", "atilde", "adieresis", "aring", "ae", "ccedilla",  // 0xE0
    "egrave", "eacute", "ecircumflex", "edieresis", "igrave", "iacute", "icircumflex", "idieresis",  // 0xE8
    "eth", "ntilde", "ograve", "oacute", "ocircumflex", "otilde", "odieresis", "divide",  // 0xF0
    "oslash", "ugrave", "uacute", "ucircumflex", "udieresis", "yacute", "thorn", "ydieresis",  // 0xF8
};

constexpr EncodingVector latin1() {
  EncodingVector names = STANDARD;
  names[0x2D] = "minus";
  for (std::size_t c = 0; c < LATIN1_UPPER_HALF.size(); ++c) names[0x80 + c] = LATIN1_UPPER_HALF[c];
  return names;
}

}  // namespace

const EncodingVector STANDARD_ENCODING = STANDARD;
const EncodingVector ISO_LATIN1_ENCODING = latin1();

const EncodingVector EXPERT_ENCODING = {
    "", "", "", "", "", "", "", "",  // 0x00
    "", "", "", "", "", "", "", "",  // 0x08
    "", "", "", "", "", "", "", "",  // 0x10
    "", "", "", "", "", "", "", "",  // 0x18
    "space", "exclamsmall", "Hungarumlautsmall", "", "dollaroldstyle", "dollarsuperior", "ampersandsmall",
    "Acutesmall",  // 0x20
    "parenleftsuperior", "parenrightsuperior", "twodotenleader", "onedotenleader", "comma", "hyphen", "period",
    "fraction",  // 0x28
    "zerooldstyle", "oneoldstyle", "twooldstyle", "threeoldstyle", "fouroldstyle", "fiveoldstyle", "sixoldstyle",
    "sevenoldstyle",  // 0x30
    "eightoldstyle", "nineoldstyle", "colon", "semicolon", "commasuperior", "threequartersemdash",
    "periodsuperior", "questionsmall",  // 0x38
    "", "asuperior", "bsuperior", "centsuperior", "dsuperior", "esuperior", "", "",  // 0x40
    "", "isuperior", "", "", "lsuperior", "msuperior", "nsuperior", "osuperior",  // 0x48
    "", "", "rsuperior", "ssuperior", "tsuperior", "", "ff", "fi",  // 0x50
    "fl", "ffi", "ffl", "parenleftinferior", "", "parenrightinferior", "Circumflexsmall", "hyphensuperior",  // 0x58
    "Gravesmall", "Asmall", "Bsmall", "Csmall", "Dsmall", "Esmall", "Fsmall", "Gsmall",  // 0x60
    "Hsmall", "Ismall", "Jsmall", "Ksmall", "Lsmall", "Msmall", "Nsmall", "Osmall",  // 0x68
    "Psmall", "Qsmall", "Rsmall", "Ssmall", "Tsmall", "Usmall", "Vsmall", "Wsmall",  // 0x70
    "Xsmall", "Ysmall", "Zsmall", "colonmonetary", "onefitted", "rupiah", "Tildesmall", "",  // 0x78
    "", "", "", "", "", "", "", "",  // 0x80
    "", "", "", "", "", "", "", "",  // 0x88
    "", "", "", "", "", "", "", "",  // 0x90
    "", "", "", "", "", "", "", "",  // 0x98
    "", "exclamdownsmall", "centoldstyle", "Lslashsmall", "", "", "Scaronsmall", "Zcaronsmall",  // 0xA0
    "Dieresissmall", "Brevesmall", "Caronsmall", "", "Dotaccentsmall", "", "", "Macronsmall",  // 0xA8
    "", "", "figuredash", "hypheninferior", "", "", "Ogoneksmall", "Ringsmall",  // 0xB0
    "Cedillasmall", "", "", "", "onequarter", "onehalf", "threequarters", "questiondownsmall",  // 0xB8
    "oneeighth", "threeeighths", "fiveeighths", "seveneighths", "onethird", "twothirds", "", "",  // 0xC0
    "zerosuperior", "onesuperior", "twosuperior", "threesuperior", "foursuperior", "fivesuperior", "sixsuperior",
    "sevensuperior",  // 0xC8
    "eightsuperior", "ninesuperior", "zeroinferior", "oneinferior", "twoinferior", "threeinferior",
    "fourinferior", "fiveinferior",  // 0xD0
    "sixinferior", "seveninferior", "eightinferior", "nineinferior", "centinferior", "dollarinferior",
    "periodinferior", "commainferior",  // 0xD8
    "Agravesmall", "Aacutesmall", "Acircumflexsmall", "Atildesmall", "Adieresissmall", "Aringsmall", "AEsmall",
    "Ccedillasmall",  // 0xE0
    "Egravesmall", "Eacutesmall", "Ecircumflexsmall", "Edieresissmall", "Igravesmall", "Iacutesmall",
    "Icircumflexsmall", "Idieresissmall",  // 0xE8
    "Ethsmall", "Ntildesmall", "Ogravesmall", "Oacutesmall", "Ocircumflexsmall", "Otildesmall", "Odieresissmall",
    "OEsmall",  // 0xF0
    "Oslashsmall", "Ugravesmall", "Uacutesmall", "Ucircumflexsmall", "Udieresissmall", "Yacutesmall",
    "Thornsmall", "Ydieresissmall",  // 0xF8
};

}  // namespace gastrel::cff
