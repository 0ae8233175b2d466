#pragma once

// Every neural-network layer in one include.

#include "Tensor/NN/Activations.h"
#include "Tensor/NN/Attention.h"
#include "Tensor/NN/Containers.h"
#include "Tensor/NN/Conv.h"
#include "Tensor/NN/LSTM.h"
#include "Tensor/NN/Linear.h"
#include "Tensor/NN/Module.h"
#include "Tensor/NN/Norm.h"
#include "Tensor/NN/Positional.h"
#include "Tensor/NN/Quantized.h"
#include "Tensor/NN/Upsample.h"
