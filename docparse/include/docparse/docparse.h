// The whole public interface of the document parser library.
#pragma once

#include "docparse/document.h"
#include "docparse/parse.h"
#include "docparse/text.h"
