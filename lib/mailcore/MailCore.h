#pragma once
// The whole message side of the library.

#include "mailcore/MCArray.h"
#include "mailcore/MCConstants.h"
#include "mailcore/MCData.h"
#include "mailcore/MCHashMap.h"
#include "mailcore/MCIndexSet.h"
#include "mailcore/MCObject.h"
#include "mailcore/MCString.h"
#include "mailcore/MCAbstractPart.h"
#include "mailcore/MCAddress.h"
#include "mailcore/MCMessageBuilder.h"
#include "mailcore/MCMessageHeader.h"
#include "mailcore/MCMessageParser.h"
