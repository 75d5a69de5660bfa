// The usage-event schema as shipped. It changes only by addition: add an
// event, a field or a value, never rename or remove one.
#include "telemetry/schema.h"

namespace tavrel::telemetry {

namespace {

// The raw literal keeps each line break and indent as written, and the tests pin the opening
// bytes, the order of the top-level keys and of the events, and the counts of 9 events, 8 context
// fields and 12 stages, so adding one of these changes the tests too. A field's type must be a key
// of "types", and "values" belongs to "enum" fields alone. Listed values match exactly: "Closed"
// is refused where "closed" is listed, and the refusal prints the list in this order.
// "analyticsName" equals the event's key except for session_start, and Schema has no member for
// it.
constexpr std::string_view kDocument = R"json({
  "schemaVersion": 1,
  "about": "Anonymous usage events of Tavrel. The Worker accepts only what this document describes and passes it on to the analytics service. Every value is a boolean, a bounded whole number, a version or a short code or listed value, so no name, path, prompt or content can be sent. Change it only by adding events, fields or values.",
  "limits": {
    "maxEventsPerBatch": 100,
    "maxBatchBytes": 65536
  },
  "context": {
    "about": "Sent once with every batch: the computer and the running Tavrel.",
    "fields": {
      "tavrel_version": {
        "type": "version"
      },
      "os": {
        "type": "enum",
        "values": ["darwin", "windows", "linux"]
      },
      "os_version": {
        "type": "code"
      },
      "arch": {
        "type": "enum",
        "values": ["amd64", "arm64"]
      },
      "ram_gb_band": {
        "type": "enum",
        "values": ["lt8", "8-15", "16-31", "32-63", "64plus"]
      },
      "free_disk_gb_band": {
        "type": "enum",
        "values": ["lt20", "20-49", "50-99", "100-249", "250plus"]
      },
      "rosetta": {
        "type": "enum",
        "values": ["installed", "missing", "not_applicable"]
      },
      "wsl": {
        "type": "enum",
        "values": ["2", "1", "missing", "not_applicable"]
      }
    }
  },
  "events": {
    "app_launch": {
      "about": "Tavrel started; first is true the first time on this computer.",
      "analyticsName": "app_launch",
      "fields": {
        "first": {
          "type": "bool"
        }
      }
    },
    "runtime_setup": {
      "about": "The runtime was started or set up, failed, or stopped at a step that only the user can resolve. A runtime that was already running is not reported.",
      "analyticsName": "runtime_setup",
      "fields": {
        "outcome": {
          "type": "enum",
          "values": ["ready", "failed", "cancelled", "restart_needed", "needs_user"]
        },
        "stage": {
          "type": "enum",
          "values": ["none", "wsl_off", "virtualization_off", "disk_short", "memory_short", "rosetta", "disk_download", "machine_start", "ignition", "other", "windows_update", "windows_on_arm"]
        },
        "duration_s": {
          "type": "count"
        }
      }
    },
    "app_download": {
      "about": "An app's image was downloaded or failed to; update is true when it replaced an older version.",
      "analyticsName": "app_download",
      "fields": {
        "app": {
          "type": "code"
        },
        "outcome": {
          "type": "enum",
          "values": ["done", "failed", "cancelled"]
        },
        "duration_s": {
          "type": "count"
        },
        "size_mb": {
          "type": "count"
        },
        "update": {
          "type": "bool"
        }
      }
    },
    "session_start": {
      "about": "An app opened or failed to; first is true for the first app opened on this computer.",
      "analyticsName": "tavrel_session_start",
      "fields": {
        "app": {
          "type": "code"
        },
        "outcome": {
          "type": "enum",
          "values": ["open", "failed", "cancelled"]
        },
        "reason": {
          "type": "code"
        },
        "duration_s": {
          "type": "count"
        },
        "first": {
          "type": "bool"
        }
      }
    },
    "session_end": {
      "about": "An app's session ended, and whether its work was kept.",
      "analyticsName": "session_end",
      "fields": {
        "app": {
          "type": "code"
        },
        "how": {
          "type": "enum",
          "values": ["closed", "ended_by_runtime", "crashed", "tavrel_quit"]
        },
        "kept_work": {
          "type": "bool"
        },
        "duration_min": {
          "type": "count"
        }
      }
    },
    "work_saved": {
      "about": "The first save or export in a project.",
      "analyticsName": "work_saved",
      "fields": {
        "app": {
          "type": "code"
        },
        "first": {
          "type": "bool"
        }
      }
    },
    "update_step": {
      "about": "One step of an in-app update and how it went.",
      "analyticsName": "update_step",
      "fields": {
        "step": {
          "type": "enum",
          "values": ["offered", "downloaded", "verified", "installed", "first_launch"]
        },
        "outcome": {
          "type": "enum",
          "values": ["ok", "failed"]
        },
        "to_version": {
          "type": "version"
        }
      }
    },
    "ai_request": {
      "about": "The outcome of an AI request.",
      "analyticsName": "ai_request",
      "fields": {
        "app": {
          "type": "code"
        },
        "outcome": {
          "type": "enum",
          "values": ["ok", "refused", "error", "timeout"]
        },
        "reason": {
          "type": "code"
        }
      }
    },
    "project_refused": {
      "about": "Tavrel refused to open a project, settings or archive written by a newer Tavrel.",
      "analyticsName": "project_refused",
      "fields": {
        "what": {
          "type": "enum",
          "values": ["project", "settings", "archive"]
        }
      }
    }
  },
  "types": {
    "bool": "true or false.",
    "count": "A whole number from 0 to 1000000.",
    "version": "Three dot-separated numbers, such as 0.1.0.",
    "code": "1 to 40 lower-case letters, digits, dots, hyphens and underscores.",
    "enum": "Exactly one of the values the field lists."
  }
}
)json";

}  // namespace

// Returns a view of the literal, which has static storage, so the view stays valid for the whole
// run and a call copies nothing. The text is the undecoded document, "about" texts and analytics
// names included. A reader that needs those, as the shape test does, parses this text itself,
// because the Schema that LoadSchema returns has no place for them.
std::string_view SchemaDocument() { return kDocument; }

}  // namespace tavrel::telemetry
