/*
 * Numbers each factory from one process-wide counter and makes the base factory always ready.
 */
#include "kit/reflector/ReflectSessionFactory.h"

namespace kit {

namespace {
uint32_t factoryIDCounter = 0;
}  // namespace

ReflectSessionFactory::ReflectSessionFactory() : factoryID_(GetNextGlobalID(factoryIDCounter)) {}

bool ReflectSessionFactory::IsReadyToAcceptSessions() const { return true; }

}  // namespace kit
