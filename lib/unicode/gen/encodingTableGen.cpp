/*
 * Generates lib/unicode/unicodeEncodingTable.cpp, the encoding table of the Unicode layer.
 * Run by hand when the table must change; the output is committed source:
 *
 *   g++ -std=c++20 -O1 lib/unicode/gen/encodingTableGen.cpp -o /tmp/encodingTableGen \
 *       $(pkg-config --cflags --libs icu-uc) && /tmp/encodingTableGen > lib/unicode/unicodeEncodingTable.cpp
 *
 * The rows are written below, one a line, in value order: the Unicode encodings, US-ASCII,
 * the ISO-8859 family and the East Asian and Windows code sets first, then the rest of the
 * IANA character-set registry in its listing order, then converter-specific code sets. Each
 * line gives the names that the row owns (the IANA name and registry aliases; the preferred
 * name first unless marked with '*'); ICU's alias data adds the converter's other names.
 * Converter-specific rows left free in the value range are filled from ICU's converters.
 *
 * An alias from ICU is kept only when its reduced form (letters and digits, lower case, as
 * the lookup compares) belongs to no other row: the names written here win over ICU's, and
 * an earlier row wins over a later one, so no alias hides another row's name. A row keeps
 * at most 20 names.
 *
 * Line format:  value|MIBenum|code page|S or U|ICU converter|name;name;...
 *   value "+" is the previous value plus one; "-" is none; ICU converter "=" is the first
 *   name, "-" none. An unsupported row without a code page takes the one of ICU's Windows
 *   name unless a supported row has it.
 */
#include <unicode/ucnv.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <algorithm>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

static const char kSeeds[] = R"(
0|106|65001|S|=|UTF-8
1|1014|1200|S|=|UTF-16LE
2|1013|1201|S|=|UTF-16BE
3|1015|-|S|=|UTF-16
4|1019|12000|S|=|UTF-32LE
5|1018|12001|S|=|UTF-32BE
6|1017|-|S|=|UTF-32
7|3|20127|S|US-ASCII|US-ASCII;*ASCII;iso-ir-6;ANSI_X3.4-1968;ANSI_X3.4-1986;ISO_646.irv:1991;ISO646-US;us;IBM367;cp367;csASCII
8|4|28591|S|=|ISO-8859-1;ISO_8859-1:1987;iso-ir-100;ISO_8859-1;latin1;l1;IBM819;CP819;csISOLatin1
9|5|28592|S|=|ISO-8859-2;ISO_8859-2:1987;iso-ir-101;ISO_8859-2;latin2;l2;csISOLatin2
10|6|28593|S|=|ISO-8859-3;ISO_8859-3:1988;iso-ir-109;ISO_8859-3;latin3;l3;csISOLatin3
11|7|28594|S|=|ISO-8859-4;ISO_8859-4:1988;iso-ir-110;ISO_8859-4;latin4;l4;csISOLatin4
12|8|28595|S|=|ISO-8859-5;ISO_8859-5:1988;iso-ir-144;ISO_8859-5;cyrillic;csISOLatinCyrillic
13|9|28596|S|=|ISO-8859-6;ISO_8859-6:1987;iso-ir-127;ISO_8859-6;ECMA-114;arabic;csISOLatinArabic
13|-|708|S|-|ASMO-708
14|10|28597|S|=|ISO-8859-7;ISO_8859-7:1987;iso-ir-126;ISO_8859-7;ELOT_928;ECMA-118;greek;greek8;csISOLatinGreek
15|11|28598|S|=|ISO-8859-8;ISO_8859-8:1988;iso-ir-138;ISO_8859-8;hebrew;csISOLatinHebrew
16|12|28599|S|=|ISO-8859-9;ISO_8859-9:1989;iso-ir-148;ISO_8859-9;latin5;l5;csISOLatin5
17|13|-|S|=|ISO-8859-10;iso-ir-157;l6;ISO_8859-10:1992;csISOLatin6;latin6
18|109|28603|S|=|ISO-8859-13;csISO885913
19|110|-|S|=|ISO-8859-14;iso-ir-199;ISO_8859-14:1998;ISO_8859-14;latin8;iso-celtic;l8;csISO885914
20|111|28605|S|=|ISO-8859-15;ISO_8859-15;Latin-9;csISO885915
21|112|-|U|-|ISO-8859-16;iso-ir-226;ISO_8859-16:2001;ISO_8859-16;latin10;l10;csISO885916
22|2026|950|S|=|Big5;csBig5
23|2101|-|U|=|Big5-HKSCS;csBig5HKSCS
24|113|936|S|=|GBK;CP936;MS936;windows-936;csGBK
25|2025|-|U|=|GB2312;csGB2312
26|114|-|U|=|GB18030;csGB18030
27|17|932|S|=|Shift_JIS;MS_Kanji;csShiftJIS
28|18|-|U|=|EUC-JP;Extended_UNIX_Code_Packed_Format_for_Japanese;csEUCPkdFmtJapanese
29|39|50220|S|=|ISO-2022-JP
30|40|-|U|=|ISO-2022-JP-2;csISO2022JP2
31|38|-|U|=|EUC-KR;csEUCKR
32|37|-|U|=|ISO-2022-KR;csISO2022KR
33|2250|1250|S|=|windows-1250;cswindows1250
34|2251|1251|S|=|windows-1251;cswindows1251
35|2252|1252|S|=|windows-1252;cswindows1252
36|2253|1253|S|=|windows-1253;cswindows1253
37|2254|1254|S|=|windows-1254;cswindows1254
38|2255|1255|S|=|windows-1255;cswindows1255
39|2256|1256|S|=|windows-1256;cswindows1256
40|2257|1257|S|=|windows-1257;cswindows1257
41|2258|1258|S|=|windows-1258;cswindows1258
+|14|-|U|-|ISO_6937-2-add;iso-ir-142;csISOTextComm
+|15|-|U|-|JIS_X0201;X0201;csHalfWidthKatakana
+|16|-|U|=|JIS_Encoding;csJISEncoding
+|19|-|U|-|Extended_UNIX_Code_Fixed_Width_for_Japanese;csEUCFixWidJapanese
+|20|-|U|-|BS_4730;iso-ir-4;ISO646-GB;gb;uk;csISO4UnitedKingdom
+|21|-|U|-|SEN_850200_C;iso-ir-11;ISO646-SE2;se2;csISO11SwedishForNames
+|22|-|U|-|IT;iso-ir-15;ISO646-IT;csISO15Italian
+|23|-|U|-|ES;iso-ir-17;ISO646-ES;csISO17Spanish
+|24|-|U|-|DIN_66003;iso-ir-21;de;ISO646-DE;csISO21German
+|25|-|U|-|NS_4551-1;iso-ir-60;ISO646-NO;no;csISO60DanishNorwegian;csISO60Norwegian1
+|26|-|U|-|NF_Z_62-010;iso-ir-69;ISO646-FR;fr;csISO69French
+|27|-|U|-|ISO-10646-UTF-1;csISO10646UTF1
+|28|-|U|-|ISO_646.basic:1983;ref;csISO646basic1983
+|29|-|U|-|INVARIANT;csINVARIANT
56|30|-|S|-|ISO_646.irv:1983;iso-ir-2;irv;csISO2IntlRefVersion
+|31|-|U|-|NATS-SEFI;iso-ir-8-1;csNATSSEFI
+|32|-|U|-|NATS-SEFI-ADD;iso-ir-8-2;csNATSSEFIADD
+|33|-|U|-|NATS-DANO;iso-ir-9-1;csNATSDANO
+|34|-|U|-|NATS-DANO-ADD;iso-ir-9-2;csNATSDANOADD
+|35|-|U|-|SEN_850200_B;iso-ir-10;FI;ISO646-FI;ISO646-SE;se;csISO10Swedish
62|36|51949|S|=|KS_C_5601-1987;iso-ir-149;KS_C_5601-1989;KSC_5601;korean;csKSC56011987
+|41|-|U|-|JIS_C6220-1969-jp;JIS_C6220-1969;iso-ir-13;katakana;x0201-7;csISO13JISC6220jp
+|42|-|U|-|JIS_C6220-1969-ro;iso-ir-14;jp;ISO646-JP;csISO14JISC6220ro
+|43|-|U|-|PT;iso-ir-16;ISO646-PT;csISO16Portuguese
+|44|-|U|-|greek7-old;iso-ir-18;csISO18Greek7Old
+|45|-|U|-|latin-greek;iso-ir-19;csISO19LatinGreek
+|46|-|U|-|NF_Z_62-010_(1973);iso-ir-25;ISO646-FR1;csISO25French
+|47|-|U|-|Latin-greek-1;iso-ir-27;csISO27LatinGreek1
+|48|-|U|-|ISO_5427;iso-ir-37;csISO5427Cyrillic
+|49|-|U|-|JIS_C6226-1978;iso-ir-42;csISO42JISC62261978
+|50|-|U|-|BS_viewdata;iso-ir-47;csISO47BSViewdata
+|51|-|U|-|INIS;iso-ir-49;csISO49INIS
+|52|-|U|-|INIS-8;iso-ir-50;csISO50INIS8
+|53|-|U|-|INIS-cyrillic;iso-ir-51;csISO51INISCyrillic
+|54|-|U|-|ISO_5427:1981;iso-ir-54;ISO5427Cyrillic1981;csISO54271981
+|55|-|U|-|ISO_5428:1980;iso-ir-55;csISO5428Greek
+|56|-|U|-|GB_1988-80;iso-ir-57;cn;ISO646-CN;csISO57GB1988
+|57|-|U|=|GB_2312-80;iso-ir-58;chinese;csISO58GB231280
+|58|-|U|-|NS_4551-2;ISO646-NO2;iso-ir-61;no2;csISO61Norwegian2
+|59|-|U|-|videotex-suppl;iso-ir-70;csISO70VideotexSupp1
+|60|-|U|-|PT2;iso-ir-84;ISO646-PT2;csISO84Portuguese2
+|61|-|U|-|ES2;iso-ir-85;ISO646-ES2;csISO85Spanish2
+|62|-|U|-|MSZ_7795.3;iso-ir-86;ISO646-HU;hu;csISO86Hungarian
+|63|-|U|-|JIS_C6226-1983;iso-ir-87;x0208;JIS_X0208-1983;csISO87JISX0208
+|64|-|U|-|greek7;iso-ir-88;csISO88Greek7
+|65|-|U|-|ASMO_449;ISO_9036;arabic7;iso-ir-89;csISO89ASMO449
+|66|-|U|-|iso-ir-90;csISO90
+|67|-|U|-|JIS_C6229-1984-a;iso-ir-91;jp-ocr-a;csISO91JISC62291984a
+|68|-|U|-|JIS_C6229-1984-b;iso-ir-92;ISO646-JP-OCR-B;jp-ocr-b;csISO92JISC62991984b
+|69|-|U|-|JIS_C6229-1984-b-add;iso-ir-93;jp-ocr-b-add;csISO93JIS62291984badd
+|70|-|U|-|JIS_C6229-1984-hand;iso-ir-94;jp-ocr-hand;csISO94JIS62291984hand
+|71|-|U|-|JIS_C6229-1984-hand-add;iso-ir-95;jp-ocr-hand-add;csISO95JIS62291984handadd
+|72|-|U|-|JIS_C6229-1984-kana;iso-ir-96;csISO96JISC62291984kana
+|73|-|U|-|ISO_2033-1983;iso-ir-98;e13b;csISO2033
+|74|-|U|-|ANSI_X3.110-1983;iso-ir-99;CSA_T500-1983;NAPLPS;csISO99NAPLPS
+|75|-|U|-|T.61-7bit;iso-ir-102;csISO102T617bit
+|76|-|U|-|T.61-8bit;T.61;iso-ir-103;csISO103T618bit
+|77|-|U|-|ECMA-cyrillic;iso-ir-111;KOI8-E;csISO111ECMACyrillic
+|78|-|U|-|CSA_Z243.4-1985-1;iso-ir-121;ISO646-CA;csa7-1;csa71;ca;csISO121Canadian1
+|79|-|U|-|CSA_Z243.4-1985-2;iso-ir-122;ISO646-CA2;csa7-2;csa72;csISO122Canadian2
+|80|-|U|-|CSA_Z243.4-1985-gr;iso-ir-123;csISO123CSAZ24341985gr
103|81|-|S|-|ISO-8859-6-E;ISO_8859-6-E;csISO88596E
104|82|-|S|-|ISO-8859-6-I;ISO_8859-6-I;csISO88596I
+|83|-|U|-|T.101-G2;iso-ir-128;csISO128T101G2
106|84|-|S|-|ISO-8859-8-E;ISO_8859-8-E;csISO88598E
107|85|-|S|-|ISO-8859-8-I;ISO_8859-8-I;csISO88598I
+|86|-|U|-|CSN_369103;iso-ir-139;csISO139CSN369103
+|87|-|U|-|JUS_I.B1.002;iso-ir-141;ISO646-YU;js;yu;csISO141JUSIB1002
+|88|-|U|-|IEC_P27-1;iso-ir-143;csISO143IECP271
+|89|-|U|-|JUS_I.B1.003-serb;iso-ir-146;serbian;csISO146Serbian
+|90|-|U|-|JUS_I.B1.003-mac;macedonian;iso-ir-147;csISO147Macedonian
+|91|-|U|-|greek-ccitt;iso-ir-150;csISO150;csISO150GreekCCITT
+|92|-|U|-|NC_NC00-10:81;cuba;iso-ir-151;ISO646-CU;csISO151Cuba
+|93|-|U|-|ISO_6937-2-25;iso-ir-152;csISO6937Add
+|94|-|U|-|GOST_19768-74;ST_SEV_358-88;iso-ir-153;csISO153GOST1976874
+|95|-|U|-|ISO_8859-supp;iso-ir-154;latin1-2-5;csISO8859Supp
+|96|-|U|-|ISO_10367-box;iso-ir-155;csISO10367Box
+|97|-|U|-|latin-lap;lap;iso-ir-158;csISO158Lap
+|98|-|U|-|JIS_X0212-1990;x0212;iso-ir-159;csISO159JISX02121990
+|99|-|U|-|DS_2089;DS2089;ISO646-DK;dk;csISO646Danish
+|100|-|U|-|us-dk;csUSDK
+|101|-|U|-|dk-us;csDKUS
+|102|-|U|-|KSC5636;ISO646-KR;csKSC5636
+|103|-|U|-|UNICODE-1-1-UTF-7;csUnicode11UTF7
+|104|-|U|=|ISO-2022-CN;csISO2022CN
+|105|-|U|=|ISO-2022-CN-EXT;csISO2022CNEXT
+|115|-|U|-|OSD_EBCDIC_DF04_15
+|116|-|U|-|OSD_EBCDIC_DF03_IRV
+|117|-|U|-|OSD_EBCDIC_DF04_1
+|118|-|U|-|ISO-11548-1;ISO_11548-1;ISO_TR_11548-1;csISO115481
+|119|-|U|-|KZ-1048;STRK1048-2002;RK1048;csKZ1048
133|1000|-|S|-|ISO-10646-UCS-2;csUnicode
134|1001|-|S|-|ISO-10646-UCS-4;csUCS4
+|1002|-|U|-|ISO-10646-UCS-Basic;csUnicodeASCII
+|1003|-|U|-|ISO-10646-Unicode-Latin1;csUnicodeLatin1;ISO-10646
+|1004|-|U|-|ISO-10646-J-1
+|1005|-|U|-|ISO-Unicode-IBM-1261;csUnicodeIBM1261
+|1006|-|U|-|ISO-Unicode-IBM-1268;csUnicodeIBM1268
+|1007|-|U|-|ISO-Unicode-IBM-1276;csUnicodeIBM1276
+|1008|-|U|-|ISO-Unicode-IBM-1264;csUnicodeIBM1264
+|1009|-|U|-|ISO-Unicode-IBM-1265;csUnicodeIBM1265
+|1010|-|U|-|UNICODE-1-1;csUnicode11
144|1011|-|S|=|SCSU
145|1012|65000|S|=|UTF-7
146|1016|-|S|=|CESU-8;csCESU-8
147|1020|-|S|=|BOCU-1;csBOCU-1
+|2000|-|U|-|ISO-8859-1-Windows-3.0-Latin-1;csWindows30Latin1
+|2001|-|U|-|ISO-8859-1-Windows-3.1-Latin-1;csWindows31Latin1
+|2002|-|U|-|ISO-8859-2-Windows-Latin-2;csWindows31Latin2
+|2003|-|U|-|ISO-8859-9-Windows-Latin-5;csWindows31Latin5
+|2004|-|U|=|hp-roman8;roman8;r8;csHPRoman8
+|2005|-|U|=|Adobe-Standard-Encoding;csAdobeStandardEncoding
+|2006|-|U|-|Ventura-US;csVenturaUS
+|2007|-|U|-|Ventura-International;csVenturaInternational
+|2008|-|U|-|DEC-MCS;dec;csDECMCS
157|2009|850|S|=|IBM850;cp850;850;csPC850Multilingual
+|2012|-|U|-|PC8-Danish-Norwegian;csPC8DanishNorwegian
159|2013|862|S|=|IBM862;cp862;862;csPC862LatinHebrew
+|2014|-|U|-|PC8-Turkish;csPC8Turkish
+|2015|-|U|-|IBM-Symbols;csIBMSymbols
+|2016|-|U|=|IBM-Thai;csIBMThai
+|2017|-|U|-|HP-Legal;csHPLegal
+|2018|-|U|-|HP-Pi-font;csHPPiFont
+|2019|-|U|-|HP-Math8;csHPMath8
+|2020|-|U|-|Adobe-Symbol-Encoding;csHPPSMath
+|2021|-|U|-|HP-DeskTop;csHPDesktop
+|2022|-|U|-|Ventura-Math;csVenturaMath
+|2023|-|U|-|Microsoft-Publishing;csMicrosoftPublishing
170|2024|-|S|-|Windows-31J;csWindows31J
+|2027|-|U|=|macintosh;mac;csMacintosh
+|2028|-|U|=|IBM037;cp037;ebcdic-cp-us;ebcdic-cp-ca;ebcdic-cp-wt;ebcdic-cp-nl;csIBM037
+|2029|-|U|-|IBM038;EBCDIC-INT;cp038;csIBM038
+|2030|-|U|=|IBM273;CP273;csIBM273
+|2031|-|U|-|IBM274;EBCDIC-BE;CP274;csIBM274
+|2032|-|U|-|IBM275;EBCDIC-BR;cp275;csIBM275
+|2033|-|U|=|IBM277;EBCDIC-CP-DK;EBCDIC-CP-NO;csIBM277
+|2034|-|U|=|IBM278;CP278;ebcdic-cp-fi;ebcdic-cp-se;csIBM278
+|2035|-|U|=|IBM280;CP280;ebcdic-cp-it;csIBM280
+|2036|-|U|-|IBM281;EBCDIC-JP-E;cp281;csIBM281
+|2037|-|U|=|IBM284;CP284;ebcdic-cp-es;csIBM284
+|2038|-|U|=|IBM285;CP285;ebcdic-cp-gb;csIBM285
+|2039|-|U|=|IBM290;cp290;EBCDIC-JP-kana;csIBM290
+|2040|-|U|=|IBM297;cp297;ebcdic-cp-fr;csIBM297
+|2041|-|U|=|IBM420;cp420;ebcdic-cp-ar1;csIBM420
+|2042|-|U|-|IBM423;cp423;ebcdic-cp-gr;csIBM423
+|2043|-|U|=|IBM424;cp424;ebcdic-cp-he;csIBM424
188|2011|437|S|=|IBM437;cp437;437;csPC8CodePage437
+|2044|-|U|=|IBM500;CP500;ebcdic-cp-be;ebcdic-cp-ch;csIBM500
+|2045|-|U|=|IBM851;cp851;851;csIBM851
191|2010|852|S|=|IBM852;cp852;852;csPCp852
+|2046|-|U|=|IBM855;cp855;855;csIBM855
193|2047|857|S|=|IBM857;cp857;857;csIBM857
+|2048|-|U|=|IBM860;cp860;860;csIBM860
+|2049|-|U|=|IBM861;cp861;861;cp-is;csIBM861
+|2050|-|U|=|IBM863;cp863;863;csIBM863
+|2051|-|U|=|IBM864;cp864;csIBM864
+|2052|-|U|=|IBM865;cp865;865;csIBM865
+|2053|-|U|=|IBM868;CP868;cp-ar;csIBM868
+|2054|-|U|=|IBM869;cp869;869;cp-gr;csIBM869
+|2055|-|U|=|IBM870;CP870;ebcdic-cp-roece;ebcdic-cp-yu;csIBM870
+|2056|-|U|=|IBM871;CP871;ebcdic-cp-is;csIBM871
+|2057|-|U|-|IBM880;cp880;EBCDIC-Cyrillic;csIBM880
+|2058|-|U|-|IBM891;cp891;csIBM891
+|2059|-|U|-|IBM903;cp903;csIBM903
+|2060|-|U|-|IBM904;cp904;904;csIBBM904
+|2061|-|U|-|IBM905;CP905;ebcdic-cp-tr;csIBM905
+|2062|-|U|=|IBM918;CP918;ebcdic-cp-ar2;csIBM918
+|2063|-|U|=|IBM1026;CP1026;csIBM1026
+|2064|-|U|-|EBCDIC-AT-DE;csIBMEBCDICATDE
+|2065|-|U|-|EBCDIC-AT-DE-A;csEBCDICATDEA
+|2066|-|U|-|EBCDIC-CA-FR;csEBCDICCAFR
+|2067|-|U|-|EBCDIC-DK-NO;csEBCDICDKNO
+|2068|-|U|-|EBCDIC-DK-NO-A;csEBCDICDKNOA
+|2069|-|U|-|EBCDIC-FI-SE;csEBCDICFISE
+|2070|-|U|-|EBCDIC-FI-SE-A;csEBCDICFISEA
+|2071|-|U|-|EBCDIC-FR;csEBCDICFR
+|2072|-|U|-|EBCDIC-IT;csEBCDICIT
+|2073|-|U|-|EBCDIC-PT;csEBCDICPT
+|2074|-|U|-|EBCDIC-ES;csEBCDICES
+|2075|-|U|-|EBCDIC-ES-A;csEBCDICESA
+|2076|-|U|-|EBCDIC-ES-S;csEBCDICESS
+|2077|-|U|-|EBCDIC-UK;csEBCDICUK
+|2078|-|U|-|EBCDIC-US;csEBCDICUS
+|2079|-|U|-|UNKNOWN-8BIT;csUnknown8BiT
+|2080|-|U|-|MNEMONIC;csMnemonic
+|2081|-|U|-|MNEM;csMnem
+|2082|-|U|-|VISCII;csVISCII
+|2083|-|U|-|VIQR;csVIQR
+|2084|-|U|=|KOI8-R;csKOI8R
231|2085|52936|S|=|HZ-GB-2312
232|2086|866|S|=|IBM866;cp866;866;csIBM866
233|2087|775|S|=|IBM775;cp775;csPC775Baltic
+|2088|-|U|=|KOI8-U;csKOI8U
235|2089|858|S|=|IBM00858;CCSID00858;CP00858;PC-Multilingual-850+euro;csIBM00858
+|2090|-|U|-|IBM00924;CCSID00924;CP00924;ebcdic-Latin9--euro;csIBM00924
+|2091|-|U|=|IBM01140;CCSID01140;CP01140;ebcdic-us-37+euro;csIBM01140
+|2092|-|U|=|IBM01141;CCSID01141;CP01141;ebcdic-de-273+euro;csIBM01141
+|2093|-|U|=|IBM01142;CCSID01142;CP01142;ebcdic-dk-277+euro;ebcdic-no-277+euro;csIBM01142
+|2094|-|U|=|IBM01143;CCSID01143;CP01143;ebcdic-fi-278+euro;ebcdic-se-278+euro;csIBM01143
+|2095|-|U|=|IBM01144;CCSID01144;CP01144;ebcdic-it-280+euro;csIBM01144
+|2096|-|U|=|IBM01145;CCSID01145;CP01145;ebcdic-es-284+euro;csIBM01145
+|2097|-|U|=|IBM01146;CCSID01146;CP01146;ebcdic-gb-285+euro;csIBM01146
+|2098|-|U|=|IBM01147;CCSID01147;CP01147;ebcdic-fr-297+euro;csIBM01147
+|2099|-|U|=|IBM01148;CCSID01148;CP01148;ebcdic-international-500+euro;csIBM01148
+|2100|-|U|=|IBM01149;CCSID01149;CP01149;ebcdic-is-871+euro;csIBM01149
+|2102|-|U|=|IBM1047;IBM-1047;csIBM1047
+|2103|-|U|-|PTCP154;csPTCP154;PT154;CP154;Cyrillic-Asian
+|2104|-|U|-|Amiga-1251;Ami1251;Amiga1251;Ami-1251;csAmiga1251
+|2105|-|U|-|KOI7-switched;csKOI7switched
+|2106|-|U|-|BRF;csBRF
+|2107|-|U|-|TSCII;csTSCII
253|2259|-|S|=|TIS-620;csTIS620
254|-|-|U|iso-8859_11-2001|ISO-8859-11
256|-|720|S|ibm-720_P100-1997|Windows-720;DOS-720
257|-|737|S|ibm-737_P100-1997|Windows-737
293|-|50221|S|-|csISO2022JP;x-windows-50221
305|-|57002|S|ISCII,version=0|Windows-57002;x-iscii-de
306|-|57003|S|ISCII,version=1|Windows-57003;x-iscii-be
307|-|57004|S|ISCII,version=5|Windows-57004;x-iscii-ta
308|-|57005|S|ISCII,version=6|Windows-57005;x-iscii-te
309|-|57006|S|-|Windows-57006;x-iscii-as
310|-|57007|S|ISCII,version=4|Windows-57007;x-iscii-or
311|-|57008|S|ISCII,version=7|Windows-57008;x-iscii-ka
312|-|57009|S|ISCII,version=8|Windows-57009;x-iscii-ma
313|-|57010|S|ISCII,version=3|Windows-57010;x-iscii-gu
314|-|57011|S|ISCII,version=2|Windows-57011;x-iscii-pa
316|-|-|S|=|ibm-943_P130-1999
318|-|949|S|=|windows-949-2000
319|-|-|S|=|ibm-1363_P11B-1998
320|-|-|S|ibm-1386_P100-2001|ibm-1386
321|-|950|S|=|ibm-1373_P100-2002
323|-|874|S|ibm-874_P100-1995|ibm-874
)";

/* Values of supported rows that other code relies on: the generator checks them. */
static const std::map<int, std::string> kAnchors = {
   {56, "ISO_646.irv:1983"}, {62, "KS_C_5601-1987"}, {103, "ISO-8859-6-E"},
   {104, "ISO-8859-6-I"}, {106, "ISO-8859-8-E"}, {107, "ISO-8859-8-I"},
   {133, "ISO-10646-UCS-2"}, {134, "ISO-10646-UCS-4"}, {144, "SCSU"}, {145, "UTF-7"},
   {146, "CESU-8"}, {147, "BOCU-1"}, {157, "IBM850"}, {159, "IBM862"}, {170, "Windows-31J"},
   {188, "IBM437"}, {191, "IBM852"}, {193, "IBM857"}, {231, "HZ-GB-2312"}, {232, "IBM866"},
   {233, "IBM775"}, {235, "IBM00858"}, {253, "TIS-620"},
};

constexpr int kValues = 324;
constexpr size_t kMaxNames = 20;

struct Row {
   int value = -1;
   int mib = -1;
   int codePage = -1;
   bool supported = false;
   std::string icu;           /* converter whose aliases to add, or empty */
   std::vector<std::string> names;
   size_t preferred = 0;
};

static std::string Reduced(const std::string &name)
{
   std::string out;
   for (char c : name) {
      if (isalnum((unsigned char)c)) {
         out += (char)tolower((unsigned char)c);
      }
   }
   return out;
}

static std::vector<std::string> Split(const std::string &s, char sep)
{
   std::vector<std::string> out;
   std::stringstream in(s);
   std::string item;
   while (std::getline(in, item, sep)) {
      out.push_back(item);
   }
   return out;
}

static void Fail(const std::string &why)
{
   fprintf(stderr, "encodingTableGen: %s\n", why.c_str());
   exit(1);
}

/* ICU's canonical converter name for a name, or empty. */
static std::string IcuCanonical(const std::string &name)
{
   UErrorCode err = U_ZERO_ERROR;
   const char *canon = ucnv_getAlias(name.c_str(), 0, &err);
   return U_SUCCESS(err) && canon != nullptr ? canon : "";
}

static std::vector<std::string> IcuAliases(const std::string &canon)
{
   std::vector<std::string> out;
   UErrorCode err = U_ZERO_ERROR;
   uint16_t n = ucnv_countAliases(canon.c_str(), &err);
   for (uint16_t i = 0; U_SUCCESS(err) && i < n; i++) {
      const char *alias = ucnv_getAlias(canon.c_str(), i, &err);
      if (U_SUCCESS(err) && alias != nullptr) {
         out.push_back(alias);
      }
   }
   return out;
}

static int IcuWindowsCodePage(const std::string &canon)
{
   UErrorCode err = U_ZERO_ERROR;
   const char *win = ucnv_getStandardName(canon.c_str(), "WINDOWS", &err);
   if (U_FAILURE(err) || win == nullptr || strncasecmp(win, "windows-", 8) != 0) {
      return -1;
   }
   for (const char *p = win + 8; *p != '\0'; p++) {
      if (!isdigit((unsigned char)*p)) {
         return -1;
      }
   }
   return atoi(win + 8);
}

static std::string CString(const std::string &s)
{
   std::string out = "\"";
   for (char c : s) {
      if (c == '"' || c == '\\') {
         out += '\\';
      }
      out += c;
   }
   return out + "\"";
}

int main()
{
   std::vector<Row> rows;
   int last = -1;
   for (const std::string &line : Split(kSeeds, '\n')) {
      if (line.empty()) {
         continue;
      }
      std::vector<std::string> f = Split(line, '|');
      if (f.size() != 6) {
         Fail("bad line: " + line);
      }
      Row r;
      r.value = f[0] == "+" ? last + 1 : atoi(f[0].c_str());
      r.mib = f[1] == "-" ? -1 : atoi(f[1].c_str());
      r.codePage = f[2] == "-" ? -1 : atoi(f[2].c_str());
      r.supported = f[3] == "S";
      for (std::string name : Split(f[5], ';')) {
         if (name[0] == '*') {
            name.erase(0, 1);
            r.preferred = r.names.size();
         }
         r.names.push_back(name);
      }
      r.icu = f[4] == "=" ? IcuCanonical(r.names[0]) : f[4] == "-" ? "" : IcuCanonical(f[4]);
      if (f[4] != "-" && r.icu.empty()) {
         Fail("ICU does not know " + line);
      }
      if (r.value < last || (r.value == last && r.value != 13)) {
         Fail("values out of order at " + line);
      }
      last = r.value;
      rows.push_back(r);
   }

   /* Converter-specific rows for the free values from 254 on, from ICU's converters. */
   std::set<std::string> usedConverters;
   for (const Row &r : rows) {
      if (!r.icu.empty()) {
         usedConverters.insert(r.icu);
      }
   }
   std::set<int> taken;
   for (const Row &r : rows) {
      taken.insert(r.value);
   }
   std::vector<Row> fill;
   int32_t count = ucnv_countAvailable();
   int next = 254;
   for (int32_t i = 0; i < count; i++) {
      std::string canon = ucnv_getAvailableName(i);
      if (usedConverters.count(canon) != 0 || canon.find(",swaplfnl") != std::string::npos) {
         continue;
      }
      while (next < kValues && taken.count(next) != 0) {
         next++;
      }
      if (next >= kValues) {
         break;
      }
      Row r;
      r.value = next;
      r.icu = canon;
      r.names.push_back(canon);
      fill.push_back(r);
      taken.insert(next);
   }
   if (taken.size() != kValues) {
      Fail("values left without a row");
   }
   rows.insert(rows.end(), fill.begin(), fill.end());
   std::stable_sort(rows.begin(), rows.end(),
                    [](const Row &a, const Row &b) { return a.value < b.value; });

   /* Names: the written ones claim first, then ICU's aliases in row order. */
   std::map<std::string, size_t> owner;
   for (size_t i = 0; i < rows.size(); i++) {
      for (const std::string &name : rows[i].names) {
         /*
          * The registry has a few names that differ only in punctuation (iso-ir-9-1 and
          * iso-ir-91): both stay, the exact comparison tells them apart, and the reduced one
          * finds the earlier row.
          */
         auto [it, fresh] = owner.emplace(Reduced(name), i);
         if (!fresh && it->second != i) {
            fprintf(stderr, "encodingTableGen: note: %s reduces like a name of value %d\n",
                    name.c_str(), rows[it->second].value);
         }
      }
   }
   for (size_t i = 0; i < rows.size(); i++) {
      Row &r = rows[i];
      if (r.icu.empty()) {
         continue;
      }
      for (const std::string &alias : IcuAliases(r.icu)) {
         auto [it, fresh] = owner.emplace(Reduced(alias), i);
         if (fresh && r.names.size() < kMaxNames) {
            r.names.push_back(alias);
         }
      }
   }

   /* Code pages of unsupported rows from ICU, never one that a supported row has. */
   std::set<int> supportedPages;
   for (const Row &r : rows) {
      if (r.supported && r.codePage >= 0) {
         supportedPages.insert(r.codePage);
      }
   }
   for (Row &r : rows) {
      if (!r.supported && r.codePage < 0 && !r.icu.empty()) {
         int cp = IcuWindowsCodePage(r.icu);
         if (cp >= 0 && supportedPages.count(cp) == 0) {
            r.codePage = cp;
         }
      }
   }

   size_t supported = 0;
   for (const Row &r : rows) {
      supported += r.supported;
      auto anchor = kAnchors.find(r.value);
      if (anchor != kAnchors.end() && r.names[r.preferred] != anchor->second) {
         Fail("value " + std::to_string(r.value) + " is " + r.names[r.preferred] +
              ", expected " + anchor->second);
      }
   }
   if (rows.size() != 325 || supported != 77) {
      Fail("rows " + std::to_string(rows.size()) + ", supported " + std::to_string(supported));
   }

   printf("/*\n"
          " * The encoding table: generated by lib/unicode/gen/encodingTableGen.cpp from the\n"
          " * IANA character-set registry and ICU %s's alias data. Do not edit by hand.\n"
          " */\n"
          "#include \"unicode/unicodeTypes.h\"\n\n"
          "const EncodingTableEntry EncodingTable[ENCODING_TABLE_ROWS] = {\n"
          "   /* MIBenum, code page, value, supported, preferred name, names */\n",
          U_ICU_VERSION);
   for (const Row &r : rows) {
      printf("   {%d, %d, %d, %s, %zu, {", r.mib, r.codePage, r.value,
             r.supported ? "true" : "false", r.preferred);
      for (size_t i = 0; i < r.names.size(); i++) {
         printf("%s%s", i ? ", " : "", CString(r.names[i]).c_str());
      }
      printf("}},\n");
   }
   printf("};\n");
   return 0;
}
