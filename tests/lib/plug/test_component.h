/*
 * The control block of the installable-service component the tests load
 * (modules/test_component.cpp, built as several modules of one source). A
 * test opens a module itself, fetches the block through the exported
 * TestComponentControlBlock, says how the component is to answer and, after
 * the calls, reads what it was given.
 */
#ifndef KJM_TEST_COMPONENT_H
#define KJM_TEST_COMPONENT_H

#include <cstdint>

struct TestComponentControl {
  /* How the component answers. */
  int32_t answerVersion;  /* 0: the version it was asked for */
  int32_t initCompCode, initReason;
  uint32_t skipSlots;     /* bit n: identifier n is not registered */
  int32_t registerExtra;  /* 1: also registers extraId (KJZEP's answer kept below) */
  int32_t extraId;
  int32_t fault;          /* 1: fault in the initialisation; 2: in the operations; 3: in the termination */
  int32_t termCompCode;
  int32_t compCode, reason, continuation; /* answer of every operation */
  int32_t authorityOut;   /* get: the value returned */
  int32_t internalRC;     /* left in the call context of authority operations */
  char owner[48];         /* look-up: the owning queue manager */
  uint8_t fill;           /* written over the component's data at initialisation */
  /* What it was given. */
  int32_t initCalls, termCalls, initOptions, termOptions, requestedVersion, dataSize;
  void *initData, *termData;
  uint8_t dataSeen[8];    /* the first bytes of its data when initialised */
  char initQM[49];
  int32_t zepCompCode, zepReason;
  int32_t calls[9];       /* per function identifier */
  char qmName[49];        /* the last operation's */
  const void *entity;     /* as passed */
  char entityName[13];    /* the 12 characters a version-1 component gets */
  int32_t entityType, objectType, authorityIn, getAuthorityIn;
  char objectName[49], toName[49], queueName[49];
  void *value1, *value2, *opData;
  int32_t authoritySets[4]; /* the set operations' authority values, in call order */
  char setEntities[4][13];
  int32_t sets;
};

typedef TestComponentControl *(*TestComponentControlFunction)(void);

#endif
