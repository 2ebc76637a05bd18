// The precompiled header every test executable shares: the libraries' one and GoogleTest.
#pragma once
#include "quillmere_pch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
