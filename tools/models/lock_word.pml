/*
 * The lock word of the process-shared mutex (mutex_semaphores.cpp) and the
 * kernel's priority-inheritance futex behind it, as far as mutual exclusion
 * goes: three threads take and give back one mutex while any of them may be
 * killed at any moment. The kernel's calls are atomic steps that follow the
 * kernel's rules for the word: a lock call attaches to the waiters' record or
 * to the owner the word names (refusing a dead one with ESRCH), takes a word
 * without an owner for itself, an unlock hands the word to a waiter, and the
 * death of an owner with waiters hands the record to one of them, which writes
 * itself into the word only later (its fix-up), with the owner-died bit.
 *
 * Run:  spin -a lock_word.pml && cc -O2 -o pan pan.c && ./pan -m100000
 *       (with -DOLD_TAKE_OVER: the take-over that wrote the requester's own id
 *       over whatever the word held, which the checker must refute)
 * Checked: no two living threads in the critical section, and no release by
 * a holder refused (the assertions below).
 */
#define N 3
#define NONE 0
#ifndef DEATHS
#define DEATHS 2
#endif

byte owner = 0;        /* the word's id: 0 none, else the thread 1..N */
bit W = 0;             /* waiters bit */
bit OD = 0;            /* owner-died bit */
bit waiting[N + 1];    /* asleep in the kernel's queue */
byte granted = NONE;   /* handed the kernel's record at a death, not yet fixed up */
byte piowner = NONE;   /* the record's owner while anyone waits (NONE: it died) */
bit alive[N + 1];
bit inCS[N + 1];
byte deaths = 0;

inline anyWaiting(r) { r = waiting[1] || waiting[2] || waiting[3] }
inline livingInCS(n) { n = (inCS[1] && alive[1]) + (inCS[2] && alive[2]) + (inCS[3] && alive[3]) }

/* The record goes when nobody waits or is being handed it (w: the caller's scratch). */
inline dropRecordWhenIdle() {
  anyWaiting(w);
  if
  :: !w && granted == NONE -> piowner = NONE
  :: else -> skip
  fi
}

/* A waiter handed the record at a death writes itself into the word: the kernel's fix-up. */
inline fixup(t) {
  owner = t; W = 1; OD = 1; piowner = t; granted = NONE
}

/* One of the sleepers, chosen by the scheduler, gets what is handed. */
inline handToAWaiter(t) {
  if
  :: waiting[1] -> t = 1
  :: waiting[2] -> t = 2
  :: waiting[3] -> t = 3
  fi;
  waiting[t] = 0
}

proctype thread(byte me) {
  bool w;
  byte t, v, n;
  bit vW, vOD;
  byte result;  /* of a lock call: 0 held, 1 asleep, 2 refused */
  {
  do
  :: /* ---- take ---- */
     atomic { if :: owner == 0 && !W && !OD -> owner = me; result = 0 :: else -> result = 2 fi }
     do
     :: result == 0 -> break
     :: result != 0 ->
        /* the kernel's lock call */
        atomic {
          anyWaiting(w);
          if
          :: owner == me -> result = 2                    /* EDEADLK */
          :: owner != me && (w || granted != NONE) ->     /* attach to the waiters' record */
             if
             :: OD && piowner == NONE && owner != 0 -> result = 2      /* EINVAL */
             :: OD && piowner == NONE && owner == 0 -> waiting[me] = 1; result = 1
             :: OD && piowner != NONE && owner == 0 -> waiting[me] = 1; result = 1
             :: OD && piowner != NONE && owner != 0 && owner != piowner -> result = 2
             :: OD && piowner != NONE && owner != 0 && owner == piowner -> waiting[me] = 1; result = 1
             :: !OD && piowner == NONE -> result = 2                    /* EINVAL */
             :: !OD && piowner != NONE && owner != piowner -> result = 2
             :: !OD && piowner != NONE && owner == piowner -> waiting[me] = 1; result = 1
             fi
          :: owner != me && !(w || granted != NONE) && owner == 0 ->
             owner = me; W = 0; result = 0                /* a word without an owner */
          :: owner != me && !(w || granted != NONE) && owner != 0 ->
             W = 1;
             if
             :: alive[owner] -> piowner = owner; waiting[me] = 1; result = 1
             :: !alive[owner] -> result = 2               /* ESRCH */
             fi
          fi
        }
        if
        :: result == 1 ->
           /* asleep: handed the word (at an unlock: held; at a death: fix up), or out at the deadline */
           if
           :: atomic { granted == me -> fixup(me); result = 0 }
           :: atomic { !waiting[me] && granted != me && owner == me -> result = 0 }
           :: atomic { waiting[me] -> waiting[me] = 0; dropRecordWhenIdle(); result = 2 }
           fi
        :: else -> skip
        fi;
        if
        :: result == 2 ->
           /* refused: a word whose owner is gone is marked free for the kernel to hand on */
           atomic { v = owner; vW = W; vOD = OD };
#ifdef OLD_TAKE_OVER
           atomic { if :: owner == v && W == vW && OD == vOD -> owner = me :: else -> skip fi };
           atomic { if :: owner == me -> result = 0 :: else -> skip fi }
#else
           if
           :: v != 0 && v != me && !alive[v] ->
              atomic { if :: owner == v && W == vW && OD == vOD -> owner = 0; OD = 1 :: else -> skip fi }
           :: else -> skip
           fi
#endif
        :: else -> skip
        fi
     od;
     /* ---- the critical section ---- */
     inCS[me] = 1;
     livingInCS(n);
     assert(n == 1);
     inCS[me] = 0;
     /* ---- give back ---- */
     atomic {
       if
       :: owner == me && !W && !OD -> owner = 0
       :: else ->
          assert(owner == me);                            /* else EPERM: a release refused */
          anyWaiting(w);
          assert(granted == NONE && (!w || piowner == me));  /* else EINVAL */
          if
          :: w -> handToAWaiter(t); owner = t; W = 1; OD = 0; piowner = t
          :: !w -> owner = 0; W = 0; OD = 0
          fi;
          dropRecordWhenIdle()
       fi
     }
  od
  } unless { !alive[me] }
}

/* Kills a thread at any moment: the kernel finishes a fix-up under way, takes the thread out
   of the queue, and hands a record it owned to a waiter (or leaves it to the next locker). */
active proctype killer() {
  byte v, t;
  bool w;
  do
  :: deaths < DEATHS ->
     atomic {
       if :: alive[1] -> v = 1 :: alive[2] -> v = 2 :: alive[3] -> v = 3 fi;
       if :: granted == v -> fixup(v) :: else -> skip fi;
       alive[v] = 0;
       waiting[v] = 0;
       if
       :: piowner == v ->
          piowner = NONE;
          anyWaiting(w);
          if :: w -> handToAWaiter(t); granted = t :: else -> skip fi
       :: else -> skip
       fi;
       dropRecordWhenIdle();
       deaths++
     }
  :: deaths >= DEATHS -> break
  od
}

init {
  atomic {
    alive[1] = 1; alive[2] = 1; alive[3] = 1;
    run thread(1); run thread(2); run thread(3)
  }
}
