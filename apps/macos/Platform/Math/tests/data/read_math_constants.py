# Reads the MATH constants of an OpenType font with nothing but the table layout, as an
# independent reference for the C++ reader. Prints "name value" lines, design units.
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
