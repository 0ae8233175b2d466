#pragma once

// Everything of the array framework in one include.

#include "Tensor/Array.h"
#include "Tensor/OpsCreation.h"
#include "Tensor/OpsElementwise.h"
#include "Tensor/OpsIndexing.h"
#include "Tensor/OpsReduce.h"
#include "Tensor/OpsShape.h"
#include "Tensor/Random.h"
#include "Tensor/Runtime.h"
#include "Tensor/Conv.h"
#include "Tensor/FFT.h"
#include "Tensor/Fast.h"
#include "Tensor/Linalg.h"
#include "Tensor/Quantized.h"
#include "Tensor/Gather.h"
