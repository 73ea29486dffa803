// Tag name tables of the CLI (see tag_names.h). Each table is sorted by tag
// number (checked at compile time) and searched by bisection.
#include "tag_names.h"

#include <cstdlib>
#include <cstring>

namespace rasterin_cli {
namespace {

// One table row. The names are string literals, so the pointers that Find returns stay valid for
// the whole run.
struct TagEntry {
  uint16_t tag;
  const char* name;
};

// Baseline and extension TIFF tags, and the tags EXIF and DNG files carry in
// IFD0.
constexpr TagEntry kTiffTags[] = {
    {254, "NewSubfileType"}, {255, "SubfileType"}, {256, "ImageWidth"}, {257, "ImageLength"},
    {258, "BitsPerSample"}, {259, "Compression"}, {262, "PhotometricInterpretation"}, {263, "Threshholding"},
    {264, "CellWidth"}, {265, "CellLength"}, {266, "FillOrder"}, {269, "DocumentName"},
    {270, "ImageDescription"}, {271, "Make"}, {272, "Model"}, {273, "StripOffsets"}, {274, "Orientation"},
    {277, "SamplesPerPixel"}, {278, "RowsPerStrip"}, {279, "StripByteCounts"}, {280, "MinSampleValue"},
    {281, "MaxSampleValue"}, {282, "XResolution"}, {283, "YResolution"}, {284, "PlanarConfiguration"},
    {285, "PageName"}, {286, "XPosition"}, {287, "YPosition"}, {288, "FreeOffsets"}, {289, "FreeByteCounts"},
    {290, "GrayResponseUnit"}, {291, "GrayResponseCurve"}, {292, "T4Options"}, {293, "T6Options"},
    {296, "ResolutionUnit"}, {297, "PageNumber"}, {301, "TransferFunction"}, {305, "Software"},
    {306, "DateTime"}, {315, "Artist"}, {316, "HostComputer"}, {317, "Predictor"}, {318, "WhitePoint"},
    {319, "PrimaryChromaticities"}, {320, "ColorMap"}, {321, "HalftoneHints"}, {322, "TileWidth"},
    {323, "TileLength"}, {324, "TileOffsets"}, {325, "TileByteCounts"}, {326, "BadFaxLines"},
    {327, "CleanFaxData"}, {328, "ConsecutiveBadFaxLines"}, {330, "SubIFDs"}, {332, "InkSet"},
    {333, "InkNames"}, {334, "NumberOfInks"}, {336, "DotRange"}, {337, "TargetPrinter"},
    {338, "ExtraSamples"}, {339, "SampleFormat"}, {340, "SMinSampleValue"}, {341, "SMaxSampleValue"},
    {342, "TransferRange"}, {343, "ClipPath"}, {344, "XClipPathUnits"}, {345, "YClipPathUnits"},
    {346, "Indexed"}, {347, "JPEGTables"}, {351, "OPIProxy"}, {400, "GlobalParametersIFD"},
    {401, "ProfileType"}, {402, "FaxProfile"}, {403, "CodingMethods"}, {404, "VersionYear"},
    {405, "ModeNumber"}, {433, "Decode"}, {434, "DefaultImageColor"}, {512, "JPEGProc"},
    {513, "JPEGInterchangeFormat"}, {514, "JPEGInterchangeFormatLength"}, {515, "JPEGRestartInterval"},
    {517, "JPEGLosslessPredictors"}, {518, "JPEGPointTransforms"}, {519, "JPEGQTables"},
    {520, "JPEGDCTables"}, {521, "JPEGACTables"}, {529, "YCbCrCoefficients"}, {530, "YCbCrSubSampling"},
    {531, "YCbCrPositioning"}, {532, "ReferenceBlackWhite"}, {559, "StripRowCounts"}, {700, "XMP"},
    {18246, "Rating"}, {18249, "RatingPercent"}, {32781, "ImageID"}, {32932, "WangAnnotation"},
    {32995, "Matteing"}, {32996, "DataType"}, {32997, "ImageDepth"}, {32998, "TileDepth"},
    {33421, "CFARepeatPatternDim"}, {33422, "CFAPattern"}, {33423, "BatteryLevel"}, {33432, "Copyright"},
    {33434, "ExposureTime"}, {33437, "FNumber"}, {33445, "MDFileTag"}, {33446, "MDScalePixel"},
    {33447, "MDColorTable"}, {33448, "MDLabName"}, {33449, "MDSampleInfo"}, {33450, "MDPrepDate"},
    {33451, "MDPrepTime"}, {33452, "MDFileUnits"}, {33550, "ModelPixelScale"}, {33723, "IPTC-NAA"},
    {33918, "INGRPacketData"}, {33919, "INGRFlagRegisters"}, {33920, "IrasBTransformationMatrix"},
    {33922, "ModelTiepoint"}, {34016, "Site"}, {34017, "ColorSequence"}, {34018, "IT8Header"},
    {34019, "RasterPadding"}, {34020, "BitsPerRunLength"}, {34021, "BitsPerExtendedRunLength"},
    {34022, "ColorTable"}, {34023, "ImageColorIndicator"}, {34024, "BackgroundColorIndicator"},
    {34025, "ImageColorValue"}, {34026, "BackgroundColorValue"}, {34027, "PixelIntensityRange"},
    {34028, "TransparencyIndicator"}, {34029, "ColorCharacterization"}, {34030, "HCUsage"},
    {34031, "TrapIndicator"}, {34032, "CMYKEquivalent"}, {34264, "ModelTransformation"},
    {34377, "PhotoshopImageResources"}, {34665, "ExifIFD"}, {34675, "ICCProfile"},
    {34732, "ImageLayer"}, {34735, "GeoKeyDirectory"}, {34736, "GeoDoubleParams"},
    {34737, "GeoAsciiParams"}, {34850, "ExposureProgram"}, {34852, "SpectralSensitivity"},
    {34853, "GPSInfoIFD"}, {34855, "ISOSpeedRatings"}, {34856, "OECF"}, {34857, "Interlace"},
    {34858, "TimeZoneOffset"}, {34859, "SelfTimerMode"}, {34908, "FaxRecvParams"},
    {34909, "FaxSubAddress"}, {34910, "FaxRecvTime"}, {36867, "DateTimeOriginal"},
    {37122, "CompressedBitsPerPixel"}, {37377, "ShutterSpeedValue"}, {37378, "ApertureValue"},
    {37379, "BrightnessValue"}, {37380, "ExposureBiasValue"}, {37381, "MaxApertureValue"},
    {37382, "SubjectDistance"}, {37383, "MeteringMode"}, {37384, "LightSource"}, {37385, "Flash"},
    {37386, "FocalLength"}, {37387, "FlashEnergy"}, {37388, "SpatialFrequencyResponse"},
    {37389, "Noise"}, {37390, "FocalPlaneXResolution"}, {37391, "FocalPlaneYResolution"},
    {37392, "FocalPlaneResolutionUnit"}, {37393, "ImageNumber"}, {37394, "SecurityClassification"},
    {37395, "ImageHistory"}, {37396, "SubjectArea"}, {37397, "ExposureIndex"},
    {37398, "TIFF-EPStandardID"}, {37399, "SensingMethod"}, {37439, "StoNits"},
    {37724, "ImageSourceData"}, {40091, "XPTitle"}, {40092, "XPComment"}, {40093, "XPAuthor"},
    {40094, "XPKeywords"}, {40095, "XPSubject"}, {42016, "ImageUniqueID"}, {42112, "GDALMetadata"},
    {42113, "GDALNoData"}, {50341, "PrintImageMatching"}, {50706, "DNGVersion"},
    {50707, "DNGBackwardVersion"}, {50708, "UniqueCameraModel"}, {50709, "LocalizedCameraModel"},
    {50710, "CFAPlaneColor"}, {50711, "CFALayout"}, {50712, "LinearizationTable"},
    {50713, "BlackLevelRepeatDim"}, {50714, "BlackLevel"}, {50715, "BlackLevelDeltaH"},
    {50716, "BlackLevelDeltaV"}, {50717, "WhiteLevel"}, {50718, "DefaultScale"},
    {50719, "DefaultCropOrigin"}, {50720, "DefaultCropSize"}, {50721, "ColorMatrix1"},
    {50722, "ColorMatrix2"}, {50723, "CameraCalibration1"}, {50724, "CameraCalibration2"},
    {50725, "ReductionMatrix1"}, {50726, "ReductionMatrix2"}, {50727, "AnalogBalance"},
    {50728, "AsShotNeutral"}, {50729, "AsShotWhiteXY"}, {50730, "BaselineExposure"},
    {50731, "BaselineNoise"}, {50732, "BaselineSharpness"}, {50733, "BayerGreenSplit"},
    {50734, "LinearResponseLimit"}, {50735, "CameraSerialNumber"}, {50736, "LensInfo"},
    {50737, "ChromaBlurRadius"}, {50738, "AntiAliasStrength"}, {50739, "ShadowScale"},
    {50740, "DNGPrivateData"}, {50741, "MakerNoteSafety"}, {50778, "CalibrationIlluminant1"},
    {50779, "CalibrationIlluminant2"}, {50780, "BestQualityScale"}, {50781, "RawDataUniqueID"},
    {50827, "OriginalRawFileName"}, {50828, "OriginalRawFileData"}, {50829, "ActiveArea"},
    {50830, "MaskedAreas"}, {50831, "AsShotICCProfile"}, {50832, "AsShotPreProfileMatrix"},
    {50833, "CurrentICCProfile"}, {50834, "CurrentPreProfileMatrix"},
};

// Kept apart from kTiffTags because EXIF numbers some properties differently: FlashEnergy is 41483
// here and 37387 there, CFAPattern 41730 here and 33422 there. A lookup therefore has to know the
// group as well as the number.
constexpr TagEntry kExifTags[] = {
    {33434, "ExposureTime"}, {33437, "FNumber"}, {34850, "ExposureProgram"},
    {34852, "SpectralSensitivity"}, {34855, "ISOSpeedRatings"}, {34856, "OECF"},
    {34864, "SensitivityType"}, {34865, "StandardOutputSensitivity"},
    {34866, "RecommendedExposureIndex"}, {34867, "ISOSpeed"}, {34868, "ISOSpeedLatitudeyyy"},
    {34869, "ISOSpeedLatitudezzz"}, {36864, "ExifVersion"}, {36867, "DateTimeOriginal"},
    {36868, "DateTimeDigitized"}, {36880, "OffsetTime"}, {36881, "OffsetTimeOriginal"},
    {36882, "OffsetTimeDigitized"}, {37121, "ComponentsConfiguration"},
    {37122, "CompressedBitsPerPixel"}, {37377, "ShutterSpeedValue"}, {37378, "ApertureValue"},
    {37379, "BrightnessValue"}, {37380, "ExposureBiasValue"}, {37381, "MaxApertureValue"},
    {37382, "SubjectDistance"}, {37383, "MeteringMode"}, {37384, "LightSource"}, {37385, "Flash"},
    {37386, "FocalLength"}, {37396, "SubjectArea"}, {37500, "MakerNote"}, {37510, "UserComment"},
    {37520, "SubSecTime"}, {37521, "SubSecTimeOriginal"}, {37522, "SubSecTimeDigitized"},
    {37888, "Temperature"}, {37889, "Humidity"}, {37890, "Pressure"}, {37891, "WaterDepth"},
    {37892, "Acceleration"}, {37893, "CameraElevationAngle"}, {40960, "FlashpixVersion"},
    {40961, "ColorSpace"}, {40962, "PixelXDimension"}, {40963, "PixelYDimension"},
    {40964, "RelatedSoundFile"}, {40965, "InteroperabilityIFD"}, {41483, "FlashEnergy"},
    {41484, "SpatialFrequencyResponse"}, {41486, "FocalPlaneXResolution"},
    {41487, "FocalPlaneYResolution"}, {41488, "FocalPlaneResolutionUnit"}, {41492, "SubjectLocation"},
    {41493, "ExposureIndex"}, {41495, "SensingMethod"}, {41728, "FileSource"}, {41729, "SceneType"},
    {41730, "CFAPattern"}, {41985, "CustomRendered"}, {41986, "ExposureMode"}, {41987, "WhiteBalance"},
    {41988, "DigitalZoomRatio"}, {41989, "FocalLengthIn35mmFilm"}, {41990, "SceneCaptureType"},
    {41991, "GainControl"}, {41992, "Contrast"}, {41993, "Saturation"}, {41994, "Sharpness"},
    {41995, "DeviceSettingDescription"}, {41996, "SubjectDistanceRange"}, {42016, "ImageUniqueID"},
    {42032, "CameraOwnerName"}, {42033, "BodySerialNumber"}, {42034, "LensSpecification"},
    {42035, "LensMake"}, {42036, "LensModel"}, {42037, "LensSerialNumber"},
    {42080, "CompositeImage"}, {42081, "SourceImageNumberOfCompositeImage"},
    {42082, "SourceExposureTimesOfCompositeImage"}, {42240, "Gamma"},
};

// Tag 0 is a real entry here, so a tag number of 0 cannot serve as a sign that nothing was found.
constexpr TagEntry kGpsTags[] = {
    {0, "GPSVersionID"}, {1, "GPSLatitudeRef"}, {2, "GPSLatitude"}, {3, "GPSLongitudeRef"},
    {4, "GPSLongitude"}, {5, "GPSAltitudeRef"}, {6, "GPSAltitude"}, {7, "GPSTimeStamp"},
    {8, "GPSSatellites"}, {9, "GPSStatus"}, {10, "GPSMeasureMode"}, {11, "GPSDOP"},
    {12, "GPSSpeedRef"}, {13, "GPSSpeed"}, {14, "GPSTrackRef"}, {15, "GPSTrack"},
    {16, "GPSImgDirectionRef"}, {17, "GPSImgDirection"}, {18, "GPSMapDatum"},
    {19, "GPSDestLatitudeRef"}, {20, "GPSDestLatitude"}, {21, "GPSDestLongitudeRef"},
    {22, "GPSDestLongitude"}, {23, "GPSDestBearingRef"}, {24, "GPSDestBearing"},
    {25, "GPSDestDistanceRef"}, {26, "GPSDestDistance"}, {27, "GPSProcessingMethod"},
    {28, "GPSAreaInformation"}, {29, "GPSDateStamp"}, {30, "GPSDifferential"},
    {31, "GPSHPositioningError"},
};

// Reuses low numbers of the GPS table: 1 is InteroperabilityIndex here but GPSLatitudeRef there.
constexpr TagEntry kInteropTags[] = {
    {1, "InteroperabilityIndex"}, {2, "InteroperabilityVersion"}, {4096, "RelatedImageFileFormat"},
    {4097, "RelatedImageWidth"}, {4098, "RelatedImageLength"},
};

// Names the filter gives itself, and the tags they stand for.
struct OwnName {
  // Compared whole and with case by IdentifyProperty, so it has to match the filter's spelling
  // exactly.
  const char* name;
  TagGroup group;
  uint16_t tag;
};
// Scanned from the front, so the order is free and the entries are not covered by the sorting
// check below. Some names differ from the tag tables: Title stands for tag 40091, which kTiffTags
// calls XPTitle.
constexpr OwnName kFilterNames[] = {
    {"ImageDescription", TagGroup::Tiff, 270}, {"Make", TagGroup::Tiff, 271},
    {"Model", TagGroup::Tiff, 272}, {"Software", TagGroup::Tiff, 305},
    {"DateTime", TagGroup::Tiff, 306}, {"Artist", TagGroup::Tiff, 315},
    {"Copyright", TagGroup::Tiff, 33432}, {"Title", TagGroup::Tiff, 40091},
    {"Comment", TagGroup::Tiff, 40092}, {"Author", TagGroup::Tiff, 40093},
    {"Keywords", TagGroup::Tiff, 40094}, {"Subject", TagGroup::Tiff, 40095},
    {"ImageWidth", TagGroup::Tiff, 256}, {"ImageLength", TagGroup::Tiff, 257},
    {"DateTimeOriginal", TagGroup::Exif, 36867}, {"UserComment", TagGroup::Exif, 37510},
    {"PixelXDimension", TagGroup::Exif, 40962}, {"PixelYDimension", TagGroup::Exif, 40963},
};

// Compares each entry with the one before it. N is deduced from the array, so a table can grow
// without a length to keep up to date.
template <size_t N>
constexpr bool Sorted(const TagEntry (&table)[N]) {
  for (size_t i = 1; i < N; ++i) {
    // The test is >= and not >, so a number listed twice is refused as well as one out of order;
    // with duplicates, which name Find returned would depend on where the bisection landed.
    if (table[i - 1].tag >= table[i].tag) return false;
  }
  return true;
}
// A new tag must go in at its numeric place, otherwise the build stops here. Without the check a
// misplaced entry would just be missed by some lookups.
static_assert(Sorted(kTiffTags) && Sorted(kExifTags) && Sorted(kGpsTags) && Sorted(kInteropTags),
              "tag tables are searched by bisection");

// Returns the name, or nullptr when the table lacks the tag. The parameter is wider than the
// stored numbers, so a value above 65535 is simply not found and is not cut down to some other
// tag.
template <size_t N>
const char* Find(const TagEntry (&table)[N], uint32_t tag) {
  // The tag, if present, is always in the half-open range from lo up to but not including hi.
  // Looking for 4097 in the five interop entries, mid is 2 (4096, too small), then 4 (4098, too
  // large), then 3, which matches.
  size_t lo = 0, hi = N;
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    if (table[mid].tag == tag) return table[mid].name;
    if (table[mid].tag < tag) {
      // Steps past mid, which has been ruled out; keeping lo = mid would loop forever once the
      // range is one entry long. In the other branch hi = mid already excludes it.
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return nullptr;
}

// "PREFIX<digits>" → the number; false for anything else.
bool NumberAfter(const std::string& name, const char* prefix, uint32_t* tag) {
  const size_t n = std::strlen(prefix);
  // Demands one to five characters after the prefix, so a bare TIFF_ is refused, and v below
  // cannot pass 99999 and overflow.
  if (name.size() <= n || name.size() > n + 5 || name.compare(0, n, prefix) != 0) return false;
  uint32_t v = 0;
  for (size_t i = n; i < name.size(); ++i) {
    // The whole rest must be digits, so EXIF_GPS_2 fails for the prefix EXIF_ at the G. Leading
    // zeros are accepted within the five characters: TIFF_00270 gives 270.
    if (name[i] < '0' || name[i] > '9') return false;
    v = v * 10 + static_cast<uint32_t>(name[i] - '0');
  }
  // Five digits can still exceed 16 bits: TIFF_70000 is refused here. The output is written only
  // after this last test, so on failure the caller's value is unchanged.
  if (v > 65535) return false;
  *tag = v;
  return true;
}

}  // namespace

// Picks the table for the group and searches it. The result is nullptr for an unknown tag and for
// the group None, so callers must test it before use, as IdentifyProperty does.
const char* TagName(TagGroup group, uint32_t tag) {
  switch (group) {
    case TagGroup::Tiff:
      return Find(kTiffTags, tag);
    case TagGroup::Exif:
      return Find(kExifTags, tag);
    case TagGroup::Gps:
      return Find(kGpsTags, tag);
    case TagGroup::Interop:
      return Find(kInteropTags, tag);
    // None is listed and there is no default case, so a compiler that checks switches over enums
    // can point out a group added later without a table.
    case TagGroup::None:
      break;
  }
  return nullptr;
}

// Unlike TagName this never returns nullptr: the group None gives an empty string, which can be
// printed or appended without a test.
const char* TagGroupName(TagGroup group) {
  switch (group) {
    case TagGroup::Tiff:
      return "TIFF";
    case TagGroup::Exif:
      return "EXIF";
    case TagGroup::Gps:
      return "GPS";
    case TagGroup::Interop:
      return "Interop";
    case TagGroup::None:
      break;
  }
  return "";
}

// Resolves a property name in two steps: first as a prefix with a tag number, then as one of the
// filter's own names. EXIF_GPS_2 becomes group Gps, tag 2 and the name GPSLatitude; Make becomes
// group Tiff, tag 271 and keeps its name.
TagIdentity IdentifyProperty(const std::string& filterName) {
  TagIdentity id;
  // The filter's name is the fallback, so the result has a name to show whichever way the function
  // returns.
  id.name = filterName;
  // Longest prefixes first: "EXIF_GPS_2" is not EXIF tag "GPS_2".
  static constexpr struct {
    const char* prefix;
    // The group whose table TagName searches for the number that follows the prefix.
    TagGroup group;
  } kPrefixes[] = {{"EXIF_INTEROP_", TagGroup::Interop},
                   {"EXIF_GPS_", TagGroup::Gps},
                   {"EXIF_", TagGroup::Exif},
                   {"TIFF_", TagGroup::Tiff}};
  for (const auto& p : kPrefixes) {
    uint32_t tag = 0;
    if (NumberAfter(filterName, p.prefix, &tag)) {
      id.group = p.group;
      id.tag = tag;
      // A number the table does not list still gets its group and tag but keeps the filter's
      // spelling: TIFF_65000 stays TIFF_65000. The lookup must not assign its result untested, as
      // it may be nullptr.
      if (const char* name = TagName(p.group, tag)) id.name = name;
      return id;
    }
  }
  // Reached only when no prefix with a valid number matched, which includes names such as
  // TIFF_70000 whose number is out of range.
  for (const OwnName& own : kFilterNames) {
    if (filterName == own.name) {
      // The name is left as the filter gave it, so tag 40091 shows as Title when it arrives under
      // that name and as XPTitle when it arrives as TIFF_40091.
      id.group = own.group;
      id.tag = own.tag;
      return id;
    }
  }
  // An unrecognised name comes back unchanged, with group and tag as a new TagIdentity has them.
  return id;
}

}  // namespace rasterin_cli
