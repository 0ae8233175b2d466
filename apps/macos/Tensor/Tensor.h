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
