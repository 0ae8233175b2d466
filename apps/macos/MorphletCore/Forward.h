#pragma once

// Names of the avatar core for headers that only mention them.

namespace morphlet {

struct MorphletPoint;
class MorphletPathCommand;
struct MorphletPath;
struct MorphletOKLCH;
struct MorphletPalette;
struct MorphletTint;
struct MorphletPose;
enum class MorphletExpression;
enum class MorphletShape;
enum class MorphletAnimation;
enum class MorphletBackdropShape;
struct MorphletLayout;
struct MorphletBackdrop;
struct MorphletConfiguration;
struct MorphletModel;
struct MorphletMotionParameters;
struct MorphletMotionInput;
struct MorphletMotionState;
struct MorphletGaze;
struct MorphletTraits;

}  // namespace morphlet
