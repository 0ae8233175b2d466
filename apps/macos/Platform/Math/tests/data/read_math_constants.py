# Reads the MATH constants of an OpenType font, and the vertical constructions of the glyph ids
# given after the font's path, with nothing but the table layout, as an independent reference
# for the C++ reader. Prints "name value" lines in design units, then one line per glyph.
import struct
import sys

RECORDS = """MathLeading AxisHeight AccentBaseHeight FlattenedAccentBaseHeight SubscriptShiftDown
SubscriptTopMax SubscriptBaselineDropMin SuperscriptShiftUp SuperscriptShiftUpCramped
SuperscriptBottomMin SuperscriptBaselineDropMax SubSuperscriptGapMin
SuperscriptBottomMaxWithSubscript SpaceAfterScript UpperLimitGapMin UpperLimitBaselineRiseMin
LowerLimitGapMin LowerLimitBaselineDropMin StackTopShiftUp StackTopDisplayStyleShiftUp
StackBottomShiftDown StackBottomDisplayStyleShiftDown StackGapMin StackDisplayStyleGapMin
StretchStackTopShiftUp StretchStackBottomShiftDown StretchStackGapAboveMin
StretchStackGapBelowMin FractionNumeratorShiftUp FractionNumeratorDisplayStyleShiftUp
FractionDenominatorShiftDown FractionDenominatorDisplayStyleShiftDown FractionNumeratorGapMin
FractionNumDisplayStyleGapMin FractionRuleThickness FractionDenominatorGapMin
FractionDenomDisplayStyleGapMin SkewedFractionHorizontalGap SkewedFractionVerticalGap
OverbarVerticalGap OverbarRuleThickness OverbarExtraAscender UnderbarVerticalGap
UnderbarRuleThickness UnderbarExtraDescender RadicalVerticalGap RadicalDisplayStyleVerticalGap
RadicalRuleThickness RadicalExtraAscender RadicalKernBeforeDegree RadicalKernAfterDegree""".split()

data = open(sys.argv[1], "rb").read()
tables = {}
for i in range(struct.unpack(">H", data[4:6])[0]):
    tag, _, offset, _ = struct.unpack(">4sIII", data[12 + 16 * i : 28 + 16 * i])
    tables[tag.decode()] = offset
head = tables["head"]
print("unitsPerEm", struct.unpack(">H", data[head + 18 : head + 20])[0])
math = tables["MATH"]
at = math + struct.unpack(">H", data[math + 4 : math + 6])[0]
first = struct.unpack(">hhHH", data[at : at + 8])
for name, value in zip(
    ["ScriptPercentScaleDown", "ScriptScriptPercentScaleDown", "DelimitedSubFormulaMinHeight", "DisplayOperatorMinHeight"], first
):
    print(name, value)
for i, name in enumerate(RECORDS):
    print(name, struct.unpack(">h", data[at + 8 + 4 * i : at + 10 + 4 * i])[0])
print("RadicalDegreeBottomRaisePercent", struct.unpack(">h", data[at + 8 + 4 * len(RECORDS) : at + 10 + 4 * len(RECORDS)])[0])

# Vertical constructions of the glyphs named on the command line: their size variants and
# assembly parts, one line each.
def u16(at):
    return struct.unpack(">H", data[at : at + 2])[0]


def coverage(at):
    out = {}
    if u16(at) == 1:
        for i in range(u16(at + 2)):
            out[u16(at + 4 + 2 * i)] = i
    elif u16(at) == 2:
        for i in range(u16(at + 2)):
            start, end, index = struct.unpack(">HHH", data[at + 4 + 6 * i : at + 10 + 6 * i])
            for g in range(start, end + 1):
                out[g] = index + g - start
    return out


variants = math + u16(math + 8)
vertical = coverage(variants + u16(variants + 2))
for glyph in map(int, sys.argv[2:]):
    if glyph not in vertical:
        print("construction", glyph, "none")
        continue
    at = variants + u16(variants + 10 + 2 * vertical[glyph])
    assembly, count = u16(at), u16(at + 2)
    sizes = [u16(at + 4 + 4 * i) for i in range(count)]
    parts = []
    if assembly:
        a = at + assembly
        for i in range(u16(a + 4)):
            parts.append(u16(a + 6 + 10 * i))
    print("construction", glyph, "variants", *sizes, "parts", *parts)
