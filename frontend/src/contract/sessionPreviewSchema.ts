// The session preview document's JSON Schemas (draft 2020-12). Version 2 is
// version 1 without the app key in its source, and refers to version 1's
// definitions.
export const SESSION_PREVIEW_SCHEMA_V1_ID = "https://brannoc.com/contracts/app-stream/session-preview/v1.schema.json";
export const SESSION_PREVIEW_SCHEMA_V2_ID = "https://brannoc.com/contracts/app-stream/session-preview/v2.schema.json";
export const SESSION_PREVIEW_SCHEMA_V1: Record<string, unknown> = {
 "$schema": "https://json-schema.org/draft/2020-12/schema",
 "$id": "https://brannoc.com/contracts/app-stream/session-preview/v1.schema.json",
 "title": "Session preview, version 1",
 "type": "object",
 "properties": {
  "schema": {
   "const": "brannoc-app-stream-session-preview"
  },
  "schemaVersion": {
   "const": 1
  },
  "source": {
   "$ref": "#/$defs/source"
  },
  "producer": {
   "$ref": "#/$defs/producer"
  },
  "project": {
   "$ref": "#/$defs/project"
  },
  "projection": {
   "$ref": "#/$defs/projection"
  },
  "assets": {
   "$ref": "#/$defs/assets"
  },
  "state": {
   "$ref": "#/$defs/state"
  },
  "warnings": {
   "$ref": "#/$defs/warningCollection"
  }
 },
 "required": [
  "schema",
  "schemaVersion",
  "source",
  "producer",
  "project",
  "projection",
  "assets",
  "state"
 ],
 "additionalProperties": false,
 "$defs": {
  "appKey": {
   "$ref": "#/$defs/id"
  },
  "asset": {
   "type": "object",
   "properties": {
    "blob": {
     "type": "string",
     "pattern": "^\\.session-objects/[0-9a-f]{64}$"
    },
    "sha256": {
     "type": "string",
     "pattern": "^[0-9a-f]{64}$"
    },
    "sizeBytes": {
     "type": "integer",
     "minimum": 0,
     "maximum": 26214400
    },
    "mediaType": {
     "enum": [
      "image/png",
      "image/jpeg",
      "image/webp",
      "image/svg+xml",
      "video/mp4",
      "video/webm",
      "audio/mpeg",
      "audio/ogg",
      "audio/wav",
      "model/gltf-binary",
      "application/json",
      "application/vnd.brannoc.session-preview+json"
     ]
    },
    "width": {
     "type": "integer",
     "minimum": 1
    },
    "height": {
     "type": "integer",
     "minimum": 1
    },
    "durationSeconds": {
     "$ref": "#/$defs/nonNegative"
    }
   },
   "additionalProperties": false,
   "required": [
    "blob",
    "sha256",
    "sizeBytes",
    "mediaType"
   ]
  },
  "assets": {
   "type": "object",
   "maxProperties": 512,
   "propertyNames": {
    "pattern": "^[A-Za-z0-9][A-Za-z0-9._-]{0,127}$"
   },
   "additionalProperties": {
    "$ref": "#/$defs/asset"
   }
  },
  "audio": {
   "type": "object",
   "properties": {
    "kind": {
     "const": "audio"
    },
    "sampleRate": {
     "type": "integer",
     "minimum": 1
    },
    "durationSamples": {
     "type": "integer",
     "minimum": 0
    },
    "tempo": {
     "$ref": "#/$defs/collection",
     "properties": {
      "items": {
       "items": {
        "type": "object",
        "properties": {
         "sample": {
          "type": "integer",
          "minimum": 0
         },
         "beatsPerMinute": {
          "type": "number",
          "exclusiveMinimum": 0
         },
         "meterNumerator": {
          "type": "integer",
          "minimum": 1
         },
         "meterDenominator": {
          "type": "integer",
          "minimum": 1
         }
        },
        "additionalProperties": false,
        "required": [
         "sample",
         "beatsPerMinute"
        ]
       },
       "maxItems": 4096
      }
     }
    },
    "markers": {
     "$ref": "#/$defs/collection",
     "properties": {
      "items": {
       "items": {
        "type": "object",
        "properties": {
         "id": {
          "$ref": "#/$defs/id"
         },
         "name": {
          "$ref": "#/$defs/label"
         },
         "sample": {
          "type": "integer",
          "minimum": 0
         },
         "endSample": {
          "type": "integer",
          "minimum": 0
         },
         "color": {
          "$ref": "#/$defs/color"
         }
        },
        "additionalProperties": false,
        "required": [
         "id",
         "sample"
        ]
       },
       "maxItems": 4096
      }
     }
    },
    "tracks": {
     "$ref": "#/$defs/audioTrackCollection"
    },
    "routeGroups": {
     "$ref": "#/$defs/routeSetCollection"
    },
    "vcas": {
     "$ref": "#/$defs/routeSetCollection"
    },
    "representations": {
     "$ref": "#/$defs/representationCollection"
    }
   },
   "additionalProperties": false,
   "required": [
    "kind",
    "sampleRate",
    "tracks",
    "representations"
   ]
  },
  "audioProcessor": {
   "type": "object",
   "properties": {
    "id": {
     "$ref": "#/$defs/id"
    },
    "name": {
     "$ref": "#/$defs/label"
    },
    "type": {
     "$ref": "#/$defs/id"
    },
    "nativeIndex": {
     "type": "integer",
     "minimum": 0
    },
    "bypassed": {
     "type": "boolean"
    },
    "parameters": {
     "$ref": "#/$defs/displayPropertyCollection"
    },
    "sidechainSources": {
     "$ref": "#/$defs/routeReferenceCollection"
    }
   },
   "additionalProperties": false,
   "required": [
    "id",
    "type"
   ]
  },
  "audioProcessorCollection": {
   "$ref": "#/$defs/collection",
   "properties": {
    "items": {
     "items": {
      "$ref": "#/$defs/audioProcessor"
     },
     "maxItems": 256
    }
   }
  },
  "audioRegion": {
   "type": "object",
   "properties": {
    "id": {
     "$ref": "#/$defs/id"
    },
    "name": {
     "$ref": "#/$defs/label"
    },
    "type": {
     "$ref": "#/$defs/id"
    },
    "nativeIndex": {
     "type": "integer",
     "minimum": 0
    },
    "startSamples": {
     "type": "integer",
     "minimum": 0
    },
    "durationSamples": {
     "type": "integer",
     "minimum": 0
    },
    "sourceStartSamples": {
     "type": "integer",
     "minimum": 0
    },
    "gainDb": {
     "type": "number"
    },
    "fadeInSamples": {
     "type": "integer",
     "minimum": 0
    },
    "fadeOutSamples": {
     "type": "integer",
     "minimum": 0
    },
    "color": {
     "$ref": "#/$defs/color"
    },
    "waveformPeaks": {
     "type": "array",
     "items": {
      "type": "number",
      "minimum": 0,
      "maximum": 1
     },
     "maxItems": 1024
    },
    "notes": {
     "type": "array",
     "items": {
      "type": "object",
      "properties": {
       "startSamples": {
        "type": "integer",
        "minimum": 0
       },
       "durationSamples": {
        "type": "integer",
        "minimum": 0
       },
       "pitch": {
        "type": "integer",
        "minimum": 0,
        "maximum": 127
       },
       "velocity": {
        "type": "integer",
        "minimum": 0,
        "maximum": 127
       }
      },
      "additionalProperties": false,
      "required": [
       "startSamples",
       "durationSamples",
       "pitch"
      ]
     },
     "maxItems": 4096
    }
   },
   "additionalProperties": false,
   "required": [
    "id",
    "startSamples",
    "durationSamples"
   ]
  },
  "audioRegionCollection": {
   "$ref": "#/$defs/collection",
   "properties": {
    "items": {
     "items": {
      "$ref": "#/$defs/audioRegion"
     },
     "maxItems": 2048
    }
   }
  },
  "audioTrack": {
   "type": "object",
   "properties": {
    "id": {
     "$ref": "#/$defs/id"
    },
    "name": {
     "$ref": "#/$defs/label"
    },
    "type": {
     "$ref": "#/$defs/id"
    },
    "displayRole": {
     "$ref": "#/$defs/id"
    },
    "parentId": {
     "$ref": "#/$defs/id"
    },
    "nativeIndex": {
     "type": "integer",
     "minimum": 0
    },
    "color": {
     "$ref": "#/$defs/color"
    },
    "channels": {
     "type": "integer",
     "minimum": 1
    },
    "gainDb": {
     "type": "number"
    },
    "gainAtFloor": {
     "const": true
    },
    "pan": {
     "type": "number",
     "minimum": -1,
     "maximum": 1
    },
    "muted": {
     "type": "boolean"
    },
    "soloed": {
     "type": "boolean"
    },
    "recordEnabled": {
     "type": "boolean"
    },
    "visible": {
     "type": "boolean"
    },
    "regions": {
     "$ref": "#/$defs/audioRegionCollection"
    },
    "processors": {
     "$ref": "#/$defs/audioProcessorCollection"
    },
    "sends": {
     "$ref": "#/$defs/routeReferenceCollection"
    },
    "routeRelationships": {
     "$ref": "#/$defs/routeReferenceCollection"
    },
    "automation": {
     "$ref": "#/$defs/automationCollection"
    }
   },
   "additionalProperties": false,
   "required": [
    "id",
    "type",
    "regions"
   ]
  },
  "audioTrackCollection": {
   "$ref": "#/$defs/collection",
   "properties": {
    "items": {
     "items": {
      "$ref": "#/$defs/audioTrack"
     },
     "maxItems": 256
    }
   }
  },
  "automationCollection": {
   "$ref": "#/$defs/collection",
   "properties": {
    "items": {
     "items": {
      "$ref": "#/$defs/automationLane"
     },
     "maxItems": 256
    }
   }
  },
  "automationLane": {
   "type": "object",
   "properties": {
    "id": {
     "$ref": "#/$defs/id"
    },
    "mode": {
     "$ref": "#/$defs/id"
    },
    "target": {
     "type": "object",
     "properties": {
      "id": {
       "$ref": "#/$defs/id"
      },
      "name": {
       "$ref": "#/$defs/label"
      },
      "type": {
       "$ref": "#/$defs/id"
      },
      "unit": {
       "$ref": "#/$defs/label"
      },
      "normalized": {
       "type": "boolean"
      },
      "minimum": {
       "type": "number"
      },
      "maximum": {
       "type": "number"
      }
     },
     "additionalProperties": false,
     "required": [
      "id",
      "type"
     ]
    },
    "points": {
     "type": "array",
     "items": {
      "type": "object",
      "properties": {
       "sample": {
        "type": "integer",
        "minimum": 0
       },
       "value": {
        "type": "number"
       },
       "curve": {
        "$ref": "#/$defs/id"
       }
      },
      "additionalProperties": false,
      "required": [
       "sample",
       "value"
      ]
     },
     "maxItems": 4096
    }
   },
   "additionalProperties": false,
   "required": [
    "id",
    "target",
    "points"
   ]
  },
  "bounds": {
   "type": "object",
   "properties": {
    "x": {
     "type": "number"
    },
    "y": {
     "type": "number"
    },
    "width": {
     "$ref": "#/$defs/nonNegative"
    },
    "height": {
     "$ref": "#/$defs/nonNegative"
    }
   },
   "additionalProperties": false,
   "required": [
    "x",
    "y",
    "width",
    "height"
   ]
  },
  "bounds3d": {
   "type": "object",
   "properties": {
    "minimum": {
     "$ref": "#/$defs/vector3"
    },
    "maximum": {
     "$ref": "#/$defs/vector3"
    }
   },
   "additionalProperties": false,
   "required": [
    "minimum",
    "maximum"
   ]
  },
  "canonicalEntity": {
   "type": "object",
   "properties": {
    "entityId": {
     "$ref": "#/$defs/id"
    }
   },
   "additionalProperties": false,
   "required": [
    "entityId"
   ]
  },
  "chartPayload": {
   "type": "object",
   "properties": {
    "title": {
     "$ref": "#/$defs/label"
    },
    "data": {
     "type": "array",
     "items": {
      "type": "array",
      "items": {
       "type": "number"
      },
      "maxItems": 256
     },
     "maxItems": 64
    },
    "series": {
     "type": "array",
     "items": {
      "type": "object",
      "properties": {
       "name": {
        "$ref": "#/$defs/label"
       },
       "color": {
        "$ref": "#/$defs/color"
       }
      },
      "additionalProperties": false
     },
     "maxItems": 64
    },
    "categories": {
     "type": "array",
     "items": {
      "$ref": "#/$defs/label"
     },
     "maxItems": 256
    }
   },
   "additionalProperties": false,
   "required": [
    "data"
   ]
  },
  "collection": {
   "type": "object",
   "properties": {
    "status": {
     "enum": [
      "complete",
      "partial",
      "unavailable"
     ]
    },
    "totalCount": {
     "type": "integer",
     "minimum": 0
    },
    "reason": {
     "$ref": "#/$defs/label"
    },
    "items": {
     "type": "array"
    }
   },
   "required": [
    "status",
    "items"
   ],
   "additionalProperties": false,
   "allOf": [
    {
     "if": {
      "properties": {
       "status": {
        "const": "partial"
       }
      }
     },
     "then": {
      "required": [
       "totalCount"
      ]
     }
    },
    {
     "if": {
      "properties": {
       "status": {
        "const": "unavailable"
       }
      }
     },
     "then": {
      "required": [
       "reason"
      ],
      "properties": {
       "items": {
        "maxItems": 0
       }
      }
     }
    }
   ]
  },
  "color": {
   "type": "string",
   "pattern": "^#[0-9a-fA-F]{6}([0-9a-fA-F]{2})?$"
  },
  "deck": {
   "type": "object",
   "properties": {
    "kind": {
     "const": "deck"
    },
    "slides": {
     "$ref": "#/$defs/collection",
     "properties": {
      "items": {
       "items": {
        "$ref": "#/$defs/deckSlide"
       },
       "maxItems": 1024
      }
     }
    },
    "masters": {
     "$ref": "#/$defs/collection",
     "properties": {
      "items": {
       "items": {
        "type": "object",
        "properties": {
         "id": {
          "$ref": "#/$defs/id"
         },
         "name": {
          "$ref": "#/$defs/label"
         },
         "themeColorIds": {
          "type": "array",
          "items": {
           "$ref": "#/$defs/id"
          },
          "maxItems": 64
         }
        },
        "additionalProperties": false,
        "required": [
         "id"
        ]
       },
       "maxItems": 256
      }
     }
    },
    "layouts": {
     "$ref": "#/$defs/collection",
     "properties": {
      "items": {
       "items": {
        "type": "object",
        "properties": {
         "id": {
          "$ref": "#/$defs/id"
         },
         "name": {
          "$ref": "#/$defs/label"
         },
         "masterId": {
          "$ref": "#/$defs/id"
         }
        },
        "additionalProperties": false,
        "required": [
         "id"
        ]
       },
       "maxItems": 512
      }
     }
    },
    "theme": {
     "type": "object",
     "properties": {
      "colors": {
       "type": "array",
       "items": {
        "type": "object",
        "properties": {
         "id": {
          "$ref": "#/$defs/id"
         },
         "color": {
          "$ref": "#/$defs/color"
         }
        },
        "additionalProperties": false,
        "required": [
         "id",
         "color"
        ]
       },
       "maxItems": 64
      },
      "fonts": {
       "type": "array",
       "items": {
        "$ref": "#/$defs/label"
       },
       "maxItems": 64
      }
     },
     "additionalProperties": false
    },
    "sections": {
     "$ref": "#/$defs/collection",
     "properties": {
      "items": {
       "items": {
        "type": "object",
        "properties": {
         "id": {
          "$ref": "#/$defs/id"
         },
         "name": {
          "$ref": "#/$defs/label"
         },
         "slideIds": {
          "type": "array",
          "items": {
           "$ref": "#/$defs/id"
          },
          "maxItems": 1024
         }
        },
        "additionalProperties": false,
        "required": [
         "id",
         "slideIds"
        ]
       },
       "maxItems": 512
      }
     }
    },
    "customShows": {
     "$ref": "#/$defs/collection",
     "properties": {
      "items": {
       "items": {
        "type": "object",
        "properties": {
         "id": {
          "$ref": "#/$defs/id"
         },
         "name": {
          "$ref": "#/$defs/label"
         },
         "slideIds": {
          "type": "array",
          "items": {
           "$ref": "#/$defs/id"
          },
          "maxItems": 1024
         }
        },
        "additionalProperties": false,
        "required": [
         "id",
         "slideIds"
        ]
       },
       "maxItems": 512
      }
     }
    },
    "representations": {
     "$ref": "#/$defs/representationCollection"
    }
   },
   "additionalProperties": false,
   "required": [
    "kind",
    "slides",
    "representations"
   ]
  },
  "deckSlide": {
   "type": "object",
   "properties": {
    "id": {
     "$ref": "#/$defs/id"
    },
    "nativeIndex": {
     "type": "integer",
     "minimum": 0
    },
    "name": {
     "$ref": "#/$defs/label"
    },
    "title": {
     "$ref": "#/$defs/label"
    },
    "width": {
     "type": "number",
     "exclusiveMinimum": 0
    },
    "height": {
     "type": "number",
     "exclusiveMinimum": 0
    },
    "backgroundColor": {
     "$ref": "#/$defs/color"
    },
    "hidden": {
     "type": "boolean"
    },
    "masterId": {
     "$ref": "#/$defs/id"
    },
    "layoutId": {
     "$ref": "#/$defs/id"
    },
    "transition": {
     "type": "object",
     "properties": {
      "type": {
       "$ref": "#/$defs/id"
      },
      "durationSeconds": {
       "$ref": "#/$defs/nonNegative"
      },
      "advanceMode": {
       "$ref": "#/$defs/id"
      }
     },
     "additionalProperties": false,
     "required": [
      "type"
     ]
    },
    "speakerNotes": {
     "type": "object",
     "properties": {
      "textExcerpt": {
       "$ref": "#/$defs/label"
      },
      "characterCount": {
       "type": "integer",
       "minimum": 0
      }
     },
     "additionalProperties": false,
     "required": [
      "textExcerpt"
     ]
    },
    "shapes": {
     "$ref": "#/$defs/shapeCollection"
    }
   },
   "additionalProperties": false,
   "required": [
    "id",
    "nativeIndex",
    "width",
    "height",
    "shapes"
   ]
  },
  "diagram": {
   "type": "object",
   "properties": {
    "kind": {
     "const": "diagram"
    },
    "pages": {
     "$ref": "#/$defs/pageCollection"
    },
    "layers": {
     "$ref": "#/$defs/layerCollection"
    },
    "objects": {
     "$ref": "#/$defs/shapeCollection"
    },
    "connectors": {
     "$ref": "#/$defs/collection",
     "properties": {
      "items": {
       "items": {
        "type": "object",
        "properties": {
         "id": {
          "$ref": "#/$defs/id"
         },
         "type": {
          "$ref": "#/$defs/id"
         },
         "layerId": {
          "$ref": "#/$defs/id"
         },
         "fromId": {
          "$ref": "#/$defs/id"
         },
         "toId": {
          "$ref": "#/$defs/id"
         },
         "label": {
          "$ref": "#/$defs/label"
         },
         "points": {
          "type": "array",
          "items": {
           "$ref": "#/$defs/point"
          },
          "minItems": 2,
          "maxItems": 256
         },
         "style": {
          "$ref": "#/$defs/visualStyle"
         }
        },
        "additionalProperties": false,
        "required": [
         "id",
         "type",
         "fromId",
         "toId"
        ]
       },
       "maxItems": 8192
      }
     }
    },
    "representations": {
     "$ref": "#/$defs/representationCollection"
    }
   },
   "additionalProperties": false,
   "required": [
    "kind",
    "pages",
    "layers",
    "objects",
    "connectors",
    "representations"
   ]
  },
  "displayProperty": {
   "type": "object",
   "properties": {
    "id": {
     "$ref": "#/$defs/id"
    },
    "name": {
     "$ref": "#/$defs/label"
    },
    "unit": {
     "$ref": "#/$defs/label"
    },
    "value": {
     "$ref": "#/$defs/displayPropertyValue"
    }
   },
   "additionalProperties": false,
   "required": [
    "id",
    "value"
   ]
  },
  "displayPropertyCollection": {
   "$ref": "#/$defs/collection",
   "properties": {
    "items": {
     "items": {
      "$ref": "#/$defs/displayProperty"
     },
     "maxItems": 128
    }
   }
  },
  "displayPropertyValue": {
   "anyOf": [
    {
     "type": "string",
     "maxLength": 512
    },
    {
     "type": "number"
    },
    {
     "type": "boolean"
    },
    {
     "type": "array",
     "items": {
      "type": "number"
     },
     "minItems": 2,
     "maxItems": 16
    }
   ]
  },
  "document": {
   "type": "object",
   "properties": {
    "kind": {
     "const": "document"
    },
    "wordCount": {
     "type": "integer",
     "minimum": 0
    },
    "characterCount": {
     "type": "integer",
     "minimum": 0
    },
    "pages": {
     "$ref": "#/$defs/pageCollection"
    },
    "outline": {
     "$ref": "#/$defs/collection",
     "properties": {
      "items": {
       "items": {
        "type": "object",
        "properties": {
         "id": {
          "$ref": "#/$defs/id"
         },
         "level": {
          "type": "integer",
          "minimum": 1
         },
         "text": {
          "$ref": "#/$defs/label"
         },
         "parentId": {
          "$ref": "#/$defs/id"
         },
         "nativeIndex": {
          "type": "integer",
          "minimum": 0
         }
        },
        "additionalProperties": false,
        "required": [
         "id",
         "level",
         "text"
        ]
       },
       "maxItems": 2048
      }
     }
    },
    "flowBlocks": {
     "$ref": "#/$defs/collection",
     "properties": {
      "items": {
       "items": {
        "$ref": "#/$defs/flowBlock"
       },
       "maxItems": 16384
      }
     }
    },
    "tables": {
     "$ref": "#/$defs/collection",
     "properties": {
      "items": {
       "items": {
        "type": "object",
        "properties": {
         "id": {
          "$ref": "#/$defs/id"
         },
         "name": {
          "$ref": "#/$defs/label"
         },
         "rowCount": {
          "type": "integer",
          "minimum": 0
         },
         "columnCount": {
          "type": "integer",
          "minimum": 0
         },
         "headerRowCount": {
          "type": "integer",
          "minimum": 0
         },
         "sampleRows": {
          "type": "array",
          "items": {
           "type": "array",
           "items": {
            "$ref": "#/$defs/label"
           },
           "maxItems": 32
          },
          "maxItems": 32
         }
        },
        "additionalProperties": false,
        "required": [
         "id",
         "rowCount",
         "columnCount"
        ]
       },
       "maxItems": 2048
      }
     }
    },
    "images": {
     "$ref": "#/$defs/collection",
     "properties": {
      "items": {
       "items": {
        "type": "object",
        "properties": {
         "id": {
          "$ref": "#/$defs/id"
         },
         "name": {
          "$ref": "#/$defs/label"
         },
         "title": {
          "$ref": "#/$defs/label"
         },
         "altText": {
          "$ref": "#/$defs/label"
         },
         "width": {
          "$ref": "#/$defs/nonNegative"
         },
         "height": {
          "$ref": "#/$defs/nonNegative"
         },
         "anchorType": {
          "$ref": "#/$defs/id"
         }
        },
        "additionalProperties": false,
        "required": [
         "id"
        ]
       },
       "maxItems": 4096
      }
     }
    },
    "shapes": {
     "$ref": "#/$defs/shapeCollection"
    },
    "pageStyles": {
     "$ref": "#/$defs/collection",
     "properties": {
      "items": {
       "items": {
        "type": "object",
        "properties": {
         "id": {
          "$ref": "#/$defs/id"
         },
         "name": {
          "$ref": "#/$defs/label"
         },
         "active": {
          "type": "boolean"
         },
         "headerText": {
          "$ref": "#/$defs/label"
         },
         "footerText": {
          "$ref": "#/$defs/label"
         },
         "bodyBounds": {
          "$ref": "#/$defs/bounds"
         }
        },
        "additionalProperties": false,
        "required": [
         "id",
         "name"
        ]
       },
       "maxItems": 512
      }
     }
    },
    "review": {
     "type": "object",
     "properties": {
      "annotations": {
       "$ref": "#/$defs/collection",
       "properties": {
        "items": {
         "items": {
          "type": "object",
          "properties": {
           "id": {
            "$ref": "#/$defs/id"
           },
           "author": {
            "$ref": "#/$defs/label"
           },
           "content": {
            "$ref": "#/$defs/label"
           },
           "createdAt": {
            "type": "string",
            "format": "date-time"
           }
          },
          "additionalProperties": false,
          "required": [
           "id"
          ]
         },
         "maxItems": 1024
        }
       }
      },
      "redlines": {
       "$ref": "#/$defs/collection",
       "properties": {
        "items": {
         "items": {
          "type": "object",
          "properties": {
           "id": {
            "$ref": "#/$defs/id"
           },
           "type": {
            "$ref": "#/$defs/id"
           },
           "author": {
            "$ref": "#/$defs/label"
           },
           "text": {
            "$ref": "#/$defs/label"
           },
           "description": {
            "$ref": "#/$defs/label"
           }
          },
          "additionalProperties": false,
          "required": [
           "id",
           "type"
          ]
         },
         "maxItems": 1024
        }
       }
      }
     },
     "additionalProperties": false,
     "required": [
      "annotations",
      "redlines"
     ]
    },
    "representations": {
     "$ref": "#/$defs/representationCollection"
    }
   },
   "additionalProperties": false,
   "required": [
    "kind",
    "pages",
    "outline",
    "flowBlocks",
    "representations"
   ]
  },
  "flowBlock": {
   "type": "object",
   "properties": {
    "id": {
     "$ref": "#/$defs/id"
    },
    "type": {
     "$ref": "#/$defs/id"
    },
    "parentId": {
     "$ref": "#/$defs/id"
    },
    "nativeIndex": {
     "type": "integer",
     "minimum": 0
    },
    "textExcerpt": {
     "$ref": "#/$defs/label"
    },
    "styleName": {
     "$ref": "#/$defs/label"
    },
    "headingLevel": {
     "type": "integer",
     "minimum": 1
    },
    "listLevel": {
     "type": "integer",
     "minimum": 1
    },
    "tableId": {
     "$ref": "#/$defs/id"
    },
    "imageId": {
     "$ref": "#/$defs/id"
    },
    "explicitPageBreakBefore": {
     "type": "boolean"
    }
   },
   "additionalProperties": false,
   "required": [
    "id",
    "type"
   ]
  },
  "game": {
   "type": "object",
   "properties": {
    "kind": {
     "const": "game"
    },
    "dimension": {
     "enum": [
      "2d",
      "3d",
      "mixed",
      "none"
     ]
    },
    "configuredMainSceneId": {
     "$ref": "#/$defs/id"
    },
    "scenes": {
     "$ref": "#/$defs/collection",
     "properties": {
      "items": {
       "items": {
        "type": "object",
        "properties": {
         "id": {
          "$ref": "#/$defs/id"
         },
         "name": {
          "$ref": "#/$defs/label"
         },
         "type": {
          "$ref": "#/$defs/id"
         },
         "path": {
          "$ref": "#/$defs/label"
         },
         "dimension": {
          "enum": [
           "2d",
           "3d",
           "mixed",
           "none"
          ]
         }
        },
        "additionalProperties": false,
        "required": [
         "id",
         "type"
        ]
       },
       "maxItems": 512
      }
     }
    },
    "nodes": {
     "$ref": "#/$defs/gameNodeCollection"
    },
    "signals": {
     "$ref": "#/$defs/collection",
     "properties": {
      "items": {
       "items": {
        "type": "object",
        "properties": {
         "id": {
          "$ref": "#/$defs/id"
         },
         "fromId": {
          "$ref": "#/$defs/id"
         },
         "signal": {
          "$ref": "#/$defs/label"
         },
         "toId": {
          "$ref": "#/$defs/id"
         },
         "method": {
          "$ref": "#/$defs/label"
         }
        },
        "additionalProperties": false,
        "required": [
         "id",
         "fromId",
         "signal",
         "toId"
        ]
       },
       "maxItems": 1024
      }
     }
    },
    "scripts": {
     "$ref": "#/$defs/collection",
     "properties": {
      "items": {
       "items": {
        "type": "object",
        "properties": {
         "id": {
          "$ref": "#/$defs/id"
         },
         "path": {
          "$ref": "#/$defs/label"
         },
         "type": {
          "$ref": "#/$defs/id"
         },
         "nodeIds": {
          "type": "array",
          "items": {
           "$ref": "#/$defs/id"
          },
          "maxItems": 4096
         }
        },
        "additionalProperties": false,
        "required": [
         "id",
         "path",
         "type"
        ]
       },
       "maxItems": 4096
      }
     }
    },
    "resources": {
     "$ref": "#/$defs/collection",
     "properties": {
      "items": {
       "items": {
        "type": "object",
        "properties": {
         "id": {
          "$ref": "#/$defs/id"
         },
         "path": {
          "$ref": "#/$defs/label"
         },
         "type": {
          "$ref": "#/$defs/id"
         },
         "nodeIds": {
          "type": "array",
          "items": {
           "$ref": "#/$defs/id"
          },
          "maxItems": 4096
         }
        },
        "additionalProperties": false,
        "required": [
         "id",
         "path",
         "type"
        ]
       },
       "maxItems": 8192
      }
     }
    },
    "representations": {
     "$ref": "#/$defs/representationCollection"
    }
   },
   "additionalProperties": false,
   "required": [
    "kind",
    "scenes",
    "nodes",
    "representations"
   ]
  },
  "gameNode": {
   "type": "object",
   "properties": {
    "id": {
     "$ref": "#/$defs/id"
    },
    "parentId": {
     "$ref": "#/$defs/id"
    },
    "name": {
     "$ref": "#/$defs/label"
    },
    "type": {
     "$ref": "#/$defs/id"
    },
    "displayRole": {
     "$ref": "#/$defs/id"
    },
    "nativeIndex": {
     "type": "integer",
     "minimum": 0
    },
    "scriptPath": {
     "$ref": "#/$defs/label"
    },
    "instanceSourcePath": {
     "$ref": "#/$defs/label"
    },
    "visible": {
     "type": "boolean"
    },
    "transform": {
     "anyOf": [
      {
       "$ref": "#/$defs/transform3d"
      },
      {
       "type": "object",
       "properties": {
        "position": {
         "type": "array",
         "items": {
          "type": "number"
         },
         "minItems": 2,
         "maxItems": 2
        },
        "rotation": {
         "type": "number"
        },
        "scale": {
         "type": "array",
         "items": {
          "type": "number"
         },
         "minItems": 2,
         "maxItems": 2
        }
       },
       "additionalProperties": false
      }
     ]
    },
    "bounds": {
     "anyOf": [
      {
       "$ref": "#/$defs/bounds"
      },
      {
       "$ref": "#/$defs/bounds3d"
      }
     ]
    },
    "properties": {
     "$ref": "#/$defs/displayPropertyCollection"
    },
    "groups": {
     "type": "array",
     "items": {
      "$ref": "#/$defs/label"
     },
     "maxItems": 128
    }
   },
   "additionalProperties": false,
   "required": [
    "id",
    "type"
   ]
  },
  "gameNodeCollection": {
   "$ref": "#/$defs/collection",
   "properties": {
    "items": {
     "items": {
      "$ref": "#/$defs/gameNode"
     },
     "maxItems": 4096
    }
   }
  },
  "graphSocket": {
   "type": "object",
   "properties": {
    "id": {
     "$ref": "#/$defs/id"
    },
    "name": {
     "$ref": "#/$defs/label"
    },
    "unit": {
     "$ref": "#/$defs/label"
    },
    "value": {
     "$ref": "#/$defs/displayPropertyValue"
    }
   },
   "additionalProperties": false,
   "required": [
    "id"
   ]
  },
  "graphSocketCollection": {
   "$ref": "#/$defs/collection",
   "properties": {
    "items": {
     "items": {
      "$ref": "#/$defs/graphSocket"
     },
     "maxItems": 128
    }
   }
  },
  "id": {
   "type": "string",
   "minLength": 1,
   "maxLength": 512
  },
  "image": {
   "allOf": [
    {
     "$ref": "#/$defs/rasterProject"
    }
   ],
   "properties": {
    "kind": {
     "const": "image"
    }
   }
  },
  "label": {
   "type": "string",
   "maxLength": 4096
  },
  "layer": {
   "type": "object",
   "properties": {
    "id": {
     "$ref": "#/$defs/id"
    },
    "name": {
     "$ref": "#/$defs/label"
    },
    "type": {
     "$ref": "#/$defs/id"
    },
    "displayRole": {
     "$ref": "#/$defs/id"
    },
    "parentId": {
     "$ref": "#/$defs/id"
    },
    "nativeIndex": {
     "type": "integer",
     "minimum": 0
    },
    "visible": {
     "type": "boolean"
    },
    "opacity": {
     "type": "number",
     "minimum": 0,
     "maximum": 1
    },
    "blendMode": {
     "$ref": "#/$defs/label"
    },
    "locked": {
     "type": "boolean"
    },
    "printable": {
     "type": "boolean"
    },
    "colorTag": {
     "$ref": "#/$defs/color"
    },
    "bounds": {
     "$ref": "#/$defs/bounds"
    }
   },
   "additionalProperties": false,
   "required": [
    "id",
    "type",
    "visible"
   ]
  },
  "layerCollection": {
   "$ref": "#/$defs/collection",
   "properties": {
    "items": {
     "items": {
      "$ref": "#/$defs/layer"
     },
     "maxItems": 8192
    }
   }
  },
  "nonNegative": {
   "type": "number",
   "minimum": 0
  },
  "page": {
   "type": "object",
   "properties": {
    "id": {
     "$ref": "#/$defs/id"
    },
    "nativeIndex": {
     "type": "integer",
     "minimum": 0
    },
    "name": {
     "$ref": "#/$defs/label"
    },
    "title": {
     "$ref": "#/$defs/label"
    },
    "width": {
     "type": "number",
     "exclusiveMinimum": 0
    },
    "height": {
     "type": "number",
     "exclusiveMinimum": 0
    },
    "bounds": {
     "$ref": "#/$defs/bounds"
    },
    "bodyBounds": {
     "$ref": "#/$defs/bounds"
    },
    "backgroundColor": {
     "$ref": "#/$defs/color"
    },
    "masterPageId": {
     "$ref": "#/$defs/id"
    },
    "hidden": {
     "type": "boolean"
    }
   },
   "additionalProperties": false,
   "required": [
    "id",
    "nativeIndex"
   ]
  },
  "pageCollection": {
   "$ref": "#/$defs/collection",
   "properties": {
    "items": {
     "items": {
      "$ref": "#/$defs/page"
     },
     "maxItems": 1024
    }
   }
  },
  "paint": {
   "allOf": [
    {
     "$ref": "#/$defs/rasterProject"
    }
   ],
   "properties": {
    "kind": {
     "const": "paint"
    }
   }
  },
  "paintValue": {
   "type": "object",
   "properties": {
    "kind": {
     "enum": [
      "literal",
      "paint-server",
      "current-color",
      "context-paint",
      "none",
      "unavailable"
     ]
    },
    "color": {
     "$ref": "#/$defs/color"
    },
    "resourceId": {
     "$ref": "#/$defs/id"
    },
    "reason": {
     "$ref": "#/$defs/label"
    }
   },
   "additionalProperties": false,
   "required": [
    "kind"
   ]
  },
  "point": {
   "type": "object",
   "properties": {
    "x": {
     "type": "number"
    },
    "y": {
     "type": "number"
    }
   },
   "additionalProperties": false,
   "required": [
    "x",
    "y"
   ]
  },
  "producer": {
   "type": "object",
   "properties": {
    "imageDigest": {
     "type": "string",
     "pattern": "^sha256:[0-9a-f]{64}$"
    },
    "adapterVersion": {
     "$ref": "#/$defs/id"
    },
    "generatedAt": {
     "type": "string",
     "format": "date-time"
    },
    "phase": {
     "enum": [
      "capture",
      "session-finalization"
     ]
    },
    "appVersion": {
     "$ref": "#/$defs/label"
    }
   },
   "additionalProperties": false,
   "required": [
    "imageDigest",
    "adapterVersion",
    "generatedAt",
    "phase"
   ]
  },
  "project": {
   "type": "object",
   "properties": {
    "title": {
     "$ref": "#/$defs/label"
    },
    "primaryFilePath": {
     "type": "string",
     "minLength": 1,
     "maxLength": 2048,
     "pattern": "^(?!/)(?!.*\\.\\.).+$"
    }
   },
   "additionalProperties": false,
   "required": [
    "title"
   ]
  },
  "projectGraph": {
   "type": "object",
   "properties": {
    "kind": {
     "$ref": "#/$defs/id"
    },
    "subjectId": {
     "$ref": "#/$defs/id"
    },
    "nodes": {
     "$ref": "#/$defs/collection",
     "properties": {
      "items": {
       "items": {
        "type": "object",
        "properties": {
         "id": {
          "$ref": "#/$defs/id"
         },
         "type": {
          "$ref": "#/$defs/id"
         },
         "name": {
          "$ref": "#/$defs/label"
         },
         "groupTreeId": {
          "$ref": "#/$defs/id"
         },
         "inputs": {
          "$ref": "#/$defs/graphSocketCollection"
         },
         "outputs": {
          "$ref": "#/$defs/graphSocketCollection"
         }
        },
        "additionalProperties": false,
        "required": [
         "id",
         "type",
         "inputs",
         "outputs"
        ]
       },
       "maxItems": 64
      }
     }
    },
    "links": {
     "$ref": "#/$defs/collection",
     "properties": {
      "items": {
       "items": {
        "type": "object",
        "properties": {
         "fromNodeId": {
          "$ref": "#/$defs/id"
         },
         "fromSocketId": {
          "$ref": "#/$defs/id"
         },
         "toNodeId": {
          "$ref": "#/$defs/id"
         },
         "toSocketId": {
          "$ref": "#/$defs/id"
         }
        },
        "additionalProperties": false,
        "required": [
         "fromNodeId",
         "fromSocketId",
         "toNodeId",
         "toSocketId"
        ]
       },
       "maxItems": 256
      }
     }
    },
    "roots": {
     "$ref": "#/$defs/collection",
     "properties": {
      "items": {
       "items": {
        "type": "object",
        "properties": {
         "nodeId": {
          "$ref": "#/$defs/id"
         },
         "socketId": {
          "$ref": "#/$defs/id"
         },
         "role": {
          "$ref": "#/$defs/id"
         }
        },
        "additionalProperties": false,
        "required": [
         "nodeId",
         "socketId",
         "role"
        ]
       },
       "maxItems": 8
      }
     }
    }
   },
   "additionalProperties": false,
   "required": [
    "kind",
    "subjectId",
    "nodes",
    "links",
    "roots"
   ]
  },
  "projection": {
   "type": "object",
   "properties": {
    "profile": {
     "enum": [
      "audio.timeline-mixer",
      "video.program-timeline",
      "three-d.scene-inspector",
      "game.scene-project",
      "image.composite-layers",
      "paint.canvas-layers",
      "vector.page-objects",
      "document.flow-pages",
      "sheet.workbook-regions",
      "diagram.pages-geometry",
      "deck.slides-layout"
     ]
    },
    "profileVersion": {
     "type": "integer",
     "minimum": 1
    },
    "canonicalEntities": {
     "type": "object",
     "properties": {
      "sequence": {
       "$ref": "#/$defs/canonicalEntity"
      },
      "scene": {
       "$ref": "#/$defs/canonicalEntity"
      },
      "material": {
       "$ref": "#/$defs/canonicalEntity"
      },
      "page": {
       "$ref": "#/$defs/canonicalEntity"
      },
      "sheet": {
       "$ref": "#/$defs/canonicalEntity"
      },
      "slide": {
       "$ref": "#/$defs/canonicalEntity"
      }
     },
     "additionalProperties": false,
     "maxProperties": 2
    }
   },
   "additionalProperties": false,
   "required": [
    "profile",
    "profileVersion",
    "canonicalEntities"
   ]
  },
  "rasterLayer": {
   "type": "object",
   "properties": {
    "id": {
     "$ref": "#/$defs/id"
    },
    "name": {
     "$ref": "#/$defs/label"
    },
    "type": {
     "$ref": "#/$defs/id"
    },
    "displayRole": {
     "$ref": "#/$defs/id"
    },
    "parentId": {
     "$ref": "#/$defs/id"
    },
    "nativeIndex": {
     "type": "integer",
     "minimum": 0
    },
    "visible": {
     "type": "boolean"
    },
    "opacity": {
     "type": "number",
     "minimum": 0,
     "maximum": 1
    },
    "blendMode": {
     "$ref": "#/$defs/label"
    },
    "compositeMode": {
     "$ref": "#/$defs/label"
    },
    "colorTag": {
     "$ref": "#/$defs/color"
    },
    "bounds": {
     "$ref": "#/$defs/bounds"
    },
    "locked": {
     "type": "boolean"
    },
    "alphaLocked": {
     "type": "boolean"
    },
    "inheritAlpha": {
     "type": "boolean"
    },
    "sourceLayerId": {
     "$ref": "#/$defs/id"
    },
    "maskIds": {
     "type": "array",
     "items": {
      "$ref": "#/$defs/id"
     },
     "maxItems": 256
    },
    "text": {
     "type": "object",
     "properties": {
      "content": {
       "$ref": "#/$defs/label"
      },
      "fontName": {
       "$ref": "#/$defs/label"
      },
      "fontSize": {
       "$ref": "#/$defs/nonNegative"
      },
      "color": {
       "$ref": "#/$defs/color"
      }
     },
     "additionalProperties": false
    },
    "filters": {
     "$ref": "#/$defs/collection",
     "properties": {
      "items": {
       "items": {
        "type": "object",
        "properties": {
         "id": {
          "$ref": "#/$defs/id"
         },
         "name": {
          "$ref": "#/$defs/label"
         },
         "type": {
          "$ref": "#/$defs/id"
         },
         "enabled": {
          "type": "boolean"
         },
         "properties": {
          "$ref": "#/$defs/displayPropertyCollection"
         }
        },
        "additionalProperties": false,
        "required": [
         "id",
         "type"
        ]
       },
       "maxItems": 256
      }
     }
    }
   },
   "additionalProperties": false,
   "required": [
    "id",
    "type"
   ]
  },
  "rasterLayerCollection": {
   "$ref": "#/$defs/collection",
   "properties": {
    "items": {
     "items": {
      "$ref": "#/$defs/rasterLayer"
     },
     "maxItems": 8192
    }
   }
  },
  "rasterProject": {
   "type": "object",
   "properties": {
    "kind": {
     "enum": [
      "image",
      "paint"
     ]
    },
    "width": {
     "type": "integer",
     "minimum": 1
    },
    "height": {
     "type": "integer",
     "minimum": 1
    },
    "colorSpace": {
     "$ref": "#/$defs/label"
    },
    "colorModel": {
     "$ref": "#/$defs/label"
    },
    "colorDepth": {
     "$ref": "#/$defs/label"
    },
    "colorProfile": {
     "$ref": "#/$defs/label"
    },
    "precision": {
     "$ref": "#/$defs/label"
    },
    "baseType": {
     "$ref": "#/$defs/label"
    },
    "unit": {
     "$ref": "#/$defs/label"
    },
    "resolutionX": {
     "type": "number",
     "exclusiveMinimum": 0
    },
    "resolutionY": {
     "type": "number",
     "exclusiveMinimum": 0
    },
    "layers": {
     "$ref": "#/$defs/rasterLayerCollection"
    },
    "channels": {
     "$ref": "#/$defs/collection",
     "properties": {
      "items": {
       "items": {
        "type": "object",
        "properties": {
         "id": {
          "$ref": "#/$defs/id"
         },
         "name": {
          "$ref": "#/$defs/label"
         },
         "type": {
          "$ref": "#/$defs/id"
         },
         "visible": {
          "type": "boolean"
         },
         "bounds": {
          "$ref": "#/$defs/bounds"
         }
        },
        "additionalProperties": false,
        "required": [
         "id",
         "type"
        ]
       },
       "maxItems": 256
      }
     }
    },
    "paths": {
     "$ref": "#/$defs/collection",
     "properties": {
      "items": {
       "items": {
        "type": "object",
        "properties": {
         "id": {
          "$ref": "#/$defs/id"
         },
         "name": {
          "$ref": "#/$defs/label"
         },
         "type": {
          "$ref": "#/$defs/id"
         },
         "visible": {
          "type": "boolean"
         },
         "bounds": {
          "$ref": "#/$defs/bounds"
         },
         "strokeCount": {
          "type": "integer",
          "minimum": 0
         }
        },
        "additionalProperties": false,
        "required": [
         "id",
         "type"
        ]
       },
       "maxItems": 1024
      }
     }
    },
    "guides": {
     "$ref": "#/$defs/collection",
     "properties": {
      "items": {
       "items": {
        "type": "object",
        "properties": {
         "orientation": {
          "enum": [
           "horizontal",
           "vertical"
          ]
         },
         "position": {
          "type": "number"
         }
        },
        "additionalProperties": false,
        "required": [
         "orientation",
         "position"
        ]
       },
       "maxItems": 4096
      }
     }
    },
    "samplePointCount": {
     "type": "integer",
     "minimum": 0
    },
    "animation": {
     "type": "object",
     "properties": {
      "frameStart": {
       "type": "number"
      },
      "frameEnd": {
       "type": "number"
      },
      "frameRate": {
       "type": "number",
       "exclusiveMinimum": 0
      },
      "nodes": {
       "$ref": "#/$defs/collection",
       "properties": {
        "items": {
         "items": {
          "type": "object",
          "properties": {
           "id": {
            "$ref": "#/$defs/id"
           },
           "layerId": {
            "$ref": "#/$defs/id"
           },
           "keyframes": {
            "type": "array",
            "items": {
             "type": "number"
            },
            "maxItems": 8192
           }
          },
          "additionalProperties": false,
          "required": [
           "id",
           "layerId"
          ]
         },
         "maxItems": 4096
        }
       }
      }
     },
     "additionalProperties": false
    },
    "representations": {
     "$ref": "#/$defs/representationCollection"
    }
   },
   "additionalProperties": false,
   "required": [
    "kind",
    "width",
    "height",
    "layers",
    "representations"
   ]
  },
  "representation": {
   "type": "object",
   "properties": {
    "role": {
     "$ref": "#/$defs/id"
    },
    "assetId": {
     "$ref": "#/$defs/id"
    },
    "alt": {
     "$ref": "#/$defs/label"
    },
    "subject": {
     "type": "object",
     "properties": {
      "kind": {
       "$ref": "#/$defs/id"
      },
      "id": {
       "$ref": "#/$defs/id"
      }
     },
     "additionalProperties": false,
     "required": [
      "kind",
      "id"
     ]
    },
    "position": {
     "anyOf": [
      {
       "type": "object",
       "properties": {
        "frame": {
         "type": "integer",
         "minimum": 0
        }
       },
       "additionalProperties": false,
       "required": [
        "frame"
       ]
      },
      {
       "type": "object",
       "properties": {
        "sample": {
         "type": "integer",
         "minimum": 0
        }
       },
       "additionalProperties": false,
       "required": [
        "sample"
       ]
      }
     ]
    }
   },
   "additionalProperties": false,
   "required": [
    "role",
    "assetId"
   ]
  },
  "representationCollection": {
   "$ref": "#/$defs/collection",
   "properties": {
    "items": {
     "items": {
      "$ref": "#/$defs/representation"
     },
     "maxItems": 512
    }
   }
  },
  "routeEndpoint": {
   "type": "object",
   "properties": {
    "kind": {
     "enum": [
      "route",
      "group",
      "vca",
      "external",
      "processor"
     ]
    },
    "id": {
     "$ref": "#/$defs/id"
    },
    "label": {
     "$ref": "#/$defs/label"
    }
   },
   "additionalProperties": false,
   "required": [
    "kind",
    "id"
   ]
  },
  "routeReference": {
   "type": "object",
   "properties": {
    "id": {
     "$ref": "#/$defs/id"
    },
    "type": {
     "$ref": "#/$defs/id"
    },
    "target": {
     "$ref": "#/$defs/routeEndpoint"
    },
    "gainDb": {
     "type": "number"
    },
    "enabled": {
     "type": "boolean"
    },
    "preFader": {
     "type": "boolean"
    }
   },
   "additionalProperties": false,
   "required": [
    "id",
    "type",
    "target"
   ]
  },
  "routeReferenceCollection": {
   "$ref": "#/$defs/collection",
   "properties": {
    "items": {
     "items": {
      "$ref": "#/$defs/routeReference"
     },
     "maxItems": 256
    }
   }
  },
  "routeSet": {
   "type": "object",
   "properties": {
    "id": {
     "$ref": "#/$defs/id"
    },
    "name": {
     "$ref": "#/$defs/label"
    },
    "routeIds": {
     "type": "array",
     "items": {
      "$ref": "#/$defs/id"
     },
     "maxItems": 256
    }
   },
   "additionalProperties": false,
   "required": [
    "id",
    "routeIds"
   ]
  },
  "routeSetCollection": {
   "$ref": "#/$defs/collection",
   "properties": {
    "items": {
     "items": {
      "$ref": "#/$defs/routeSet"
     },
     "maxItems": 256
    }
   }
  },
  "shape": {
   "type": "object",
   "properties": {
    "id": {
     "$ref": "#/$defs/id"
    },
    "type": {
     "$ref": "#/$defs/id"
    },
    "name": {
     "$ref": "#/$defs/label"
    },
    "displayRole": {
     "$ref": "#/$defs/id"
    },
    "parentId": {
     "$ref": "#/$defs/id"
    },
    "layerId": {
     "$ref": "#/$defs/id"
    },
    "nativeIndex": {
     "type": "integer",
     "minimum": 0
    },
    "zOrder": {
     "type": "integer"
    },
    "bounds": {
     "$ref": "#/$defs/bounds"
    },
    "rotationDegrees": {
     "type": "number"
    },
    "text": {
     "$ref": "#/$defs/label"
    },
    "style": {
     "$ref": "#/$defs/visualStyle"
    },
    "points": {
     "type": "array",
     "items": {
      "$ref": "#/$defs/point"
     },
     "minItems": 2,
     "maxItems": 256
    },
    "imageAssetId": {
     "$ref": "#/$defs/id"
    },
    "table": {
     "$ref": "#/$defs/tablePayload"
    },
    "chart": {
     "$ref": "#/$defs/chartPayload"
    }
   },
   "additionalProperties": false,
   "required": [
    "id",
    "type"
   ]
  },
  "shapeCollection": {
   "$ref": "#/$defs/collection",
   "properties": {
    "items": {
     "items": {
      "$ref": "#/$defs/shape"
     },
     "maxItems": 16384
    }
   }
  },
  "sheet": {
   "type": "object",
   "properties": {
    "kind": {
     "const": "sheet"
    },
    "sheets": {
     "$ref": "#/$defs/collection",
     "properties": {
      "items": {
       "items": {
        "type": "object",
        "properties": {
         "id": {
          "$ref": "#/$defs/id"
         },
         "name": {
          "$ref": "#/$defs/label"
         },
         "visible": {
          "type": "boolean"
         },
         "nativeIndex": {
          "type": "integer",
          "minimum": 0
         },
         "tabColor": {
          "$ref": "#/$defs/color"
         },
         "usedRange": {
          "$ref": "#/$defs/label"
         },
         "occupiedCellCount": {
          "type": "integer",
          "minimum": 0
         }
        },
        "additionalProperties": false,
        "required": [
         "id",
         "name",
         "visible"
        ]
       },
       "maxItems": 512
      }
     }
    },
    "regions": {
     "$ref": "#/$defs/collection",
     "properties": {
      "items": {
       "items": {
        "type": "object",
        "properties": {
         "id": {
          "$ref": "#/$defs/id"
         },
         "sheetId": {
          "$ref": "#/$defs/id"
         },
         "range": {
          "$ref": "#/$defs/label"
         },
         "cells": {
          "$ref": "#/$defs/collection",
          "properties": {
           "items": {
            "items": {
             "$ref": "#/$defs/sheetCell"
            },
            "maxItems": 16384
           }
          }
         },
         "rows": {
          "type": "array",
          "items": {
           "type": "object",
           "properties": {
            "index": {
             "type": "integer",
             "minimum": 0
            },
            "height": {
             "$ref": "#/$defs/nonNegative"
            },
            "hidden": {
             "type": "boolean"
            }
           },
           "additionalProperties": false,
           "required": [
            "index"
           ]
          },
          "maxItems": 16384
         },
         "columns": {
          "type": "array",
          "items": {
           "type": "object",
           "properties": {
            "index": {
             "type": "integer",
             "minimum": 0
            },
            "width": {
             "$ref": "#/$defs/nonNegative"
            },
            "hidden": {
             "type": "boolean"
            }
           },
           "additionalProperties": false,
           "required": [
            "index"
           ]
          },
          "maxItems": 16384
         }
        },
        "additionalProperties": false,
        "required": [
         "id",
         "sheetId",
         "range",
         "cells"
        ]
       },
       "maxItems": 64
      }
     }
    },
    "formulaGroups": {
     "$ref": "#/$defs/collection",
     "properties": {
      "items": {
       "items": {
        "type": "object",
        "properties": {
         "id": {
          "$ref": "#/$defs/id"
         },
         "sheetId": {
          "$ref": "#/$defs/id"
         },
         "formula": {
          "$ref": "#/$defs/label"
         },
         "representativeAddress": {
          "$ref": "#/$defs/label"
         },
         "resultSample": {
          "$ref": "#/$defs/label"
         },
         "occurrenceCount": {
          "type": "integer",
          "minimum": 1
         }
        },
        "additionalProperties": false,
        "required": [
         "id",
         "sheetId",
         "formula",
         "representativeAddress",
         "occurrenceCount"
        ]
       },
       "maxItems": 4096
      }
     }
    },
    "mergedRanges": {
     "$ref": "#/$defs/collection",
     "properties": {
      "items": {
       "items": {
        "type": "object",
        "properties": {
         "id": {
          "$ref": "#/$defs/id"
         },
         "sheetId": {
          "$ref": "#/$defs/id"
         },
         "range": {
          "$ref": "#/$defs/label"
         },
         "anchorAddress": {
          "$ref": "#/$defs/label"
         },
         "rowSpan": {
          "type": "integer",
          "minimum": 1
         },
         "columnSpan": {
          "type": "integer",
          "minimum": 1
         }
        },
        "additionalProperties": false,
        "required": [
         "id",
         "sheetId",
         "range",
         "anchorAddress",
         "rowSpan",
         "columnSpan"
        ]
       },
       "maxItems": 2048
      }
     }
    },
    "charts": {
     "$ref": "#/$defs/collection",
     "properties": {
      "items": {
       "items": {
        "type": "object",
        "properties": {
         "id": {
          "$ref": "#/$defs/id"
         },
         "sheetId": {
          "$ref": "#/$defs/id"
         },
         "name": {
          "$ref": "#/$defs/label"
         },
         "type": {
          "$ref": "#/$defs/id"
         },
         "sourceRanges": {
          "type": "array",
          "items": {
           "$ref": "#/$defs/label"
          },
          "maxItems": 64
         },
         "firstRowLabels": {
          "type": "boolean"
         },
         "firstColumnLabels": {
          "type": "boolean"
         },
         "bounds": {
          "$ref": "#/$defs/bounds"
         },
         "chart": {
          "$ref": "#/$defs/chartPayload"
         }
        },
        "additionalProperties": false,
        "required": [
         "id",
         "sheetId",
         "type"
        ]
       },
       "maxItems": 512
      }
     }
    },
    "namedRanges": {
     "$ref": "#/$defs/sheetRangeCollection"
    },
    "databaseRanges": {
     "$ref": "#/$defs/sheetRangeCollection"
    },
    "pivotTables": {
     "$ref": "#/$defs/collection",
     "properties": {
      "items": {
       "items": {
        "type": "object",
        "properties": {
         "id": {
          "$ref": "#/$defs/id"
         },
         "name": {
          "$ref": "#/$defs/label"
         },
         "sheetId": {
          "$ref": "#/$defs/id"
         },
         "sourceRange": {
          "$ref": "#/$defs/label"
         },
         "outputRange": {
          "$ref": "#/$defs/label"
         }
        },
        "additionalProperties": false,
        "required": [
         "id",
         "sheetId"
        ]
       },
       "maxItems": 512
      }
     }
    },
    "conditionalFormats": {
     "$ref": "#/$defs/collection",
     "properties": {
      "items": {
       "items": {
        "type": "object",
        "properties": {
         "id": {
          "$ref": "#/$defs/id"
         },
         "sheetId": {
          "$ref": "#/$defs/id"
         },
         "range": {
          "$ref": "#/$defs/label"
         },
         "type": {
          "$ref": "#/$defs/id"
         }
        },
        "additionalProperties": false,
        "required": [
         "id",
         "sheetId",
         "range",
         "type"
        ]
       },
       "maxItems": 4096
      }
     }
    },
    "representations": {
     "$ref": "#/$defs/representationCollection"
    }
   },
   "additionalProperties": false,
   "required": [
    "kind",
    "sheets",
    "regions",
    "representations"
   ]
  },
  "sheetCell": {
   "type": "object",
   "properties": {
    "address": {
     "type": "string",
     "pattern": "^[A-Z]+[1-9][0-9]*$"
    },
    "display": {
     "$ref": "#/$defs/label"
    },
    "valueType": {
     "$ref": "#/$defs/id"
    },
    "rawValue": {
     "anyOf": [
      {
       "type": "string",
       "maxLength": 4096
      },
      {
       "type": "number"
      },
      {
       "type": "boolean"
      },
      {
       "type": "null"
      }
     ]
    },
    "formula": {
     "$ref": "#/$defs/label"
    },
    "error": {
     "$ref": "#/$defs/label"
    },
    "numberFormat": {
     "$ref": "#/$defs/label"
    },
    "backgroundColor": {
     "$ref": "#/$defs/color"
    },
    "textColor": {
     "$ref": "#/$defs/color"
    },
    "horizontalAlign": {
     "$ref": "#/$defs/id"
    },
    "verticalAlign": {
     "$ref": "#/$defs/id"
    },
    "wrapped": {
     "type": "boolean"
    }
   },
   "additionalProperties": false,
   "required": [
    "address",
    "display",
    "valueType"
   ]
  },
  "sheetRangeCollection": {
   "$ref": "#/$defs/collection",
   "properties": {
    "items": {
     "items": {
      "type": "object",
      "properties": {
       "id": {
        "$ref": "#/$defs/id"
       },
       "name": {
        "$ref": "#/$defs/label"
       },
       "range": {
        "$ref": "#/$defs/label"
       },
       "sheetId": {
        "$ref": "#/$defs/id"
       }
      },
      "additionalProperties": false,
      "required": [
       "id",
       "name",
       "range"
      ]
     },
     "maxItems": 4096
    }
   }
  },
  "source": {
   "type": "object",
   "properties": {
    "appKey": {
     "$ref": "#/$defs/appKey"
    },
    "sessionId": {
     "$ref": "#/$defs/id"
    },
    "captureId": {
     "$ref": "#/$defs/id"
    },
    "snapshotId": {
     "$ref": "#/$defs/id"
    },
    "stateFingerprint": {
     "type": "string",
     "pattern": "^sha256:[0-9a-f]{64}$"
    }
   },
   "additionalProperties": false,
   "required": [
    "appKey",
    "sessionId",
    "captureId",
    "snapshotId",
    "stateFingerprint"
   ]
  },
  "state": {
   "oneOf": [
    {
     "$ref": "#/$defs/audio"
    },
    {
     "$ref": "#/$defs/video"
    },
    {
     "$ref": "#/$defs/threeD"
    },
    {
     "$ref": "#/$defs/game"
    },
    {
     "$ref": "#/$defs/image"
    },
    {
     "$ref": "#/$defs/paint"
    },
    {
     "$ref": "#/$defs/vector"
    },
    {
     "$ref": "#/$defs/document"
    },
    {
     "$ref": "#/$defs/sheet"
    },
    {
     "$ref": "#/$defs/diagram"
    },
    {
     "$ref": "#/$defs/deck"
    }
   ]
  },
  "tablePayload": {
   "type": "object",
   "properties": {
    "rowCount": {
     "type": "integer",
     "minimum": 0
    },
    "columnCount": {
     "type": "integer",
     "minimum": 0
    },
    "cells": {
     "type": "array",
     "items": {
      "type": "array",
      "items": {
       "$ref": "#/$defs/label"
      },
      "maxItems": 64
     },
     "maxItems": 256
    },
    "rowSizes": {
     "type": "array",
     "items": {
      "$ref": "#/$defs/nonNegative"
     },
     "maxItems": 256
    },
    "columnSizes": {
     "type": "array",
     "items": {
      "$ref": "#/$defs/nonNegative"
     },
     "maxItems": 64
    }
   },
   "additionalProperties": false,
   "required": [
    "rowCount",
    "columnCount",
    "cells"
   ]
  },
  "threeD": {
   "type": "object",
   "properties": {
    "kind": {
     "const": "three-d"
    },
    "renderCameraId": {
     "$ref": "#/$defs/id"
    },
    "projectGraph": {
     "$ref": "#/$defs/projectGraph"
    },
    "scenes": {
     "$ref": "#/$defs/collection",
     "properties": {
      "items": {
       "items": {
        "type": "object",
        "properties": {
         "id": {
          "$ref": "#/$defs/id"
         },
         "name": {
          "$ref": "#/$defs/label"
         },
         "nativeIndex": {
          "type": "integer",
          "minimum": 0
         },
         "frameStart": {
          "type": "number"
         },
         "frameEnd": {
          "type": "number"
         },
         "renderWidth": {
          "type": "integer",
          "minimum": 1
         },
         "renderHeight": {
          "type": "integer",
          "minimum": 1
         },
         "renderEngine": {
          "$ref": "#/$defs/label"
         }
        },
        "additionalProperties": false,
        "required": [
         "id"
        ]
       },
       "maxItems": 256
      }
     }
    },
    "collections": {
     "$ref": "#/$defs/collection",
     "properties": {
      "items": {
       "items": {
        "type": "object",
        "properties": {
         "id": {
          "$ref": "#/$defs/id"
         },
         "name": {
          "$ref": "#/$defs/label"
         },
         "parentId": {
          "$ref": "#/$defs/id"
         },
         "nativeIndex": {
          "type": "integer",
          "minimum": 0
         },
         "visible": {
          "type": "boolean"
         }
        },
        "additionalProperties": false,
        "required": [
         "id"
        ]
       },
       "maxItems": 2048
      }
     }
    },
    "objects": {
     "$ref": "#/$defs/threeDObjectCollection"
    },
    "materials": {
     "$ref": "#/$defs/collection",
     "properties": {
      "items": {
       "items": {
        "type": "object",
        "properties": {
         "id": {
          "$ref": "#/$defs/id"
         },
         "name": {
          "$ref": "#/$defs/label"
         },
         "type": {
          "$ref": "#/$defs/id"
         },
         "nativeIndex": {
          "type": "integer",
          "minimum": 0
         },
         "baseColor": {
          "$ref": "#/$defs/color"
         },
         "properties": {
          "$ref": "#/$defs/displayPropertyCollection"
         }
        },
        "additionalProperties": false,
        "required": [
         "id",
         "type"
        ]
       },
       "maxItems": 1024
      }
     }
    },
    "lights": {
     "$ref": "#/$defs/collection",
     "properties": {
      "items": {
       "items": {
        "type": "object",
        "properties": {
         "id": {
          "$ref": "#/$defs/id"
         },
         "name": {
          "$ref": "#/$defs/label"
         },
         "type": {
          "$ref": "#/$defs/id"
         },
         "energy": {
          "type": "number",
          "minimum": 0
         },
         "color": {
          "$ref": "#/$defs/color"
         },
         "size": {
          "$ref": "#/$defs/nonNegative"
         }
        },
        "additionalProperties": false,
        "required": [
         "id",
         "type"
        ]
       },
       "maxItems": 256
      }
     }
    },
    "cameras": {
     "$ref": "#/$defs/collection",
     "properties": {
      "items": {
       "items": {
        "type": "object",
        "properties": {
         "id": {
          "$ref": "#/$defs/id"
         },
         "objectId": {
          "$ref": "#/$defs/id"
         },
         "name": {
          "$ref": "#/$defs/label"
         },
         "type": {
          "$ref": "#/$defs/id"
         },
         "lensMillimeters": {
          "type": "number",
          "exclusiveMinimum": 0
         },
         "orthographicScale": {
          "$ref": "#/$defs/nonNegative"
         }
        },
        "additionalProperties": false,
        "required": [
         "id",
         "objectId",
         "type"
        ]
       },
       "maxItems": 256
      }
     }
    },
    "animation": {
     "$ref": "#/$defs/collection",
     "properties": {
      "items": {
       "items": {
        "type": "object",
        "properties": {
         "id": {
          "$ref": "#/$defs/id"
         },
         "name": {
          "$ref": "#/$defs/label"
         },
         "type": {
          "$ref": "#/$defs/id"
         },
         "objectId": {
          "$ref": "#/$defs/id"
         },
         "keyframeCount": {
          "type": "integer",
          "minimum": 0
         }
        },
        "additionalProperties": false,
        "required": [
         "id",
         "type"
        ]
       },
       "maxItems": 4096
      }
     }
    },
    "representations": {
     "$ref": "#/$defs/representationCollection"
    }
   },
   "additionalProperties": false,
   "required": [
    "kind",
    "scenes",
    "objects",
    "representations"
   ]
  },
  "threeDObject": {
   "type": "object",
   "properties": {
    "id": {
     "$ref": "#/$defs/id"
    },
    "name": {
     "$ref": "#/$defs/label"
    },
    "type": {
     "$ref": "#/$defs/id"
    },
    "displayRole": {
     "$ref": "#/$defs/id"
    },
    "parentId": {
     "$ref": "#/$defs/id"
    },
    "nativeIndex": {
     "type": "integer",
     "minimum": 0
    },
    "visible": {
     "type": "boolean"
    },
    "renderVisible": {
     "type": "boolean"
    },
    "transform": {
     "$ref": "#/$defs/transform3d"
    },
    "bounds": {
     "$ref": "#/$defs/bounds3d"
    },
    "collectionIds": {
     "type": "array",
     "items": {
      "$ref": "#/$defs/id"
     },
     "maxItems": 64
    },
    "materialIds": {
     "type": "array",
     "items": {
      "$ref": "#/$defs/id"
     },
     "maxItems": 1024
    },
    "mesh": {
     "type": "object",
     "properties": {
      "vertexCount": {
       "type": "integer",
       "minimum": 0
      },
      "edgeCount": {
       "type": "integer",
       "minimum": 0
      },
      "polygonCount": {
       "type": "integer",
       "minimum": 0
      },
      "triangleCount": {
       "type": "integer",
       "minimum": 0
      }
     },
     "additionalProperties": false
    },
    "animation": {
     "type": "object",
     "properties": {
      "actionCount": {
       "type": "integer",
       "minimum": 0
      },
      "keyframeCount": {
       "type": "integer",
       "minimum": 0
      },
      "frameStart": {
       "type": "number"
      },
      "frameEnd": {
       "type": "number"
      }
     },
     "additionalProperties": false
    },
    "modifiers": {
     "$ref": "#/$defs/collection",
     "properties": {
      "items": {
       "items": {
        "type": "object",
        "properties": {
         "id": {
          "$ref": "#/$defs/id"
         },
         "name": {
          "$ref": "#/$defs/label"
         },
         "type": {
          "$ref": "#/$defs/id"
         },
         "nativeIndex": {
          "type": "integer",
          "minimum": 0
         },
         "enabled": {
          "type": "boolean"
         },
         "properties": {
          "$ref": "#/$defs/displayPropertyCollection"
         }
        },
        "additionalProperties": false,
        "required": [
         "id",
         "type"
        ]
       },
       "maxItems": 128
      }
     }
    }
   },
   "additionalProperties": false,
   "required": [
    "id",
    "type"
   ]
  },
  "threeDObjectCollection": {
   "$ref": "#/$defs/collection",
   "properties": {
    "items": {
     "items": {
      "$ref": "#/$defs/threeDObject"
     },
     "maxItems": 4096
    }
   }
  },
  "transform3d": {
   "type": "object",
   "properties": {
    "position": {
     "$ref": "#/$defs/vector3"
    },
    "rotationEuler": {
     "$ref": "#/$defs/vector3"
    },
    "scale": {
     "$ref": "#/$defs/vector3"
    }
   },
   "additionalProperties": false
  },
  "vector": {
   "type": "object",
   "properties": {
    "kind": {
     "const": "vector"
    },
    "width": {
     "type": "number",
     "exclusiveMinimum": 0
    },
    "height": {
     "type": "number",
     "exclusiveMinimum": 0
    },
    "viewBox": {
     "$ref": "#/$defs/bounds"
    },
    "displayUnit": {
     "$ref": "#/$defs/label"
    },
    "pages": {
     "$ref": "#/$defs/pageCollection"
    },
    "layers": {
     "$ref": "#/$defs/layerCollection"
    },
    "objects": {
     "$ref": "#/$defs/vectorObjectCollection"
    },
    "resources": {
     "$ref": "#/$defs/collection",
     "properties": {
      "items": {
       "items": {
        "type": "object",
        "properties": {
         "id": {
          "$ref": "#/$defs/id"
         },
         "type": {
          "$ref": "#/$defs/id"
         },
         "name": {
          "$ref": "#/$defs/label"
         },
         "usageCount": {
          "type": "integer",
          "minimum": 0
         }
        },
        "additionalProperties": false,
        "required": [
         "id",
         "type"
        ]
       },
       "maxItems": 4096
      }
     }
    },
    "representations": {
     "$ref": "#/$defs/representationCollection"
    }
   },
   "additionalProperties": false,
   "required": [
    "kind",
    "pages",
    "layers",
    "objects",
    "representations"
   ]
  },
  "vector3": {
   "type": "array",
   "items": {
    "type": "number"
   },
   "minItems": 3,
   "maxItems": 3
  },
  "vectorObject": {
   "type": "object",
   "properties": {
    "id": {
     "$ref": "#/$defs/id"
    },
    "type": {
     "$ref": "#/$defs/id"
    },
    "displayRole": {
     "$ref": "#/$defs/id"
    },
    "name": {
     "$ref": "#/$defs/label"
    },
    "title": {
     "$ref": "#/$defs/label"
    },
    "description": {
     "$ref": "#/$defs/label"
    },
    "parentId": {
     "$ref": "#/$defs/id"
    },
    "layerId": {
     "$ref": "#/$defs/id"
    },
    "nativeIndex": {
     "type": "integer",
     "minimum": 0
    },
    "zOrder": {
     "type": "integer"
    },
    "bounds": {
     "$ref": "#/$defs/bounds"
    },
    "transform": {
     "type": "array",
     "items": {
      "type": "number"
     },
     "minItems": 6,
     "maxItems": 6
    },
    "visible": {
     "type": "boolean"
    },
    "locked": {
     "type": "boolean"
    },
    "opacity": {
     "type": "number",
     "minimum": 0,
     "maximum": 1
    },
    "fill": {
     "$ref": "#/$defs/paintValue"
    },
    "stroke": {
     "$ref": "#/$defs/paintValue"
    },
    "strokeWidth": {
     "$ref": "#/$defs/nonNegative"
    },
    "textExcerpt": {
     "$ref": "#/$defs/label"
    },
    "resourceIds": {
     "type": "array",
     "items": {
      "$ref": "#/$defs/id"
     },
     "maxItems": 512
    },
    "imageAssetId": {
     "$ref": "#/$defs/id"
    }
   },
   "additionalProperties": false,
   "required": [
    "id",
    "type"
   ]
  },
  "vectorObjectCollection": {
   "$ref": "#/$defs/collection",
   "properties": {
    "items": {
     "items": {
      "$ref": "#/$defs/vectorObject"
     },
     "maxItems": 8192
    }
   }
  },
  "video": {
   "type": "object",
   "properties": {
    "kind": {
     "const": "video"
    },
    "frameRate": {
     "type": "object",
     "properties": {
      "numerator": {
       "type": "integer",
       "minimum": 1
      },
      "denominator": {
       "type": "integer",
       "minimum": 1
      }
     },
     "additionalProperties": false,
     "required": [
      "numerator",
      "denominator"
     ]
    },
    "durationFrames": {
     "type": "integer",
     "minimum": 0
    },
    "width": {
     "type": "integer",
     "minimum": 1
    },
    "height": {
     "type": "integer",
     "minimum": 1
    },
    "sequences": {
     "$ref": "#/$defs/collection",
     "properties": {
      "items": {
       "items": {
        "type": "object",
        "properties": {
         "id": {
          "$ref": "#/$defs/id"
         },
         "name": {
          "$ref": "#/$defs/label"
         },
         "type": {
          "$ref": "#/$defs/id"
         },
         "nativeIndex": {
          "type": "integer",
          "minimum": 0
         }
        },
        "additionalProperties": false,
        "required": [
         "id",
         "type"
        ]
       },
       "maxItems": 256
      }
     }
    },
    "tracks": {
     "$ref": "#/$defs/videoTrackCollection"
    },
    "transitions": {
     "$ref": "#/$defs/collection",
     "properties": {
      "items": {
       "items": {
        "type": "object",
        "properties": {
         "id": {
          "$ref": "#/$defs/id"
         },
         "name": {
          "$ref": "#/$defs/label"
         },
         "type": {
          "$ref": "#/$defs/id"
         },
         "startFrame": {
          "type": "integer",
          "minimum": 0
         },
         "durationFrames": {
          "type": "integer",
          "minimum": 0
         },
         "fromTrackId": {
          "$ref": "#/$defs/id"
         },
         "toTrackId": {
          "$ref": "#/$defs/id"
         },
         "active": {
          "type": "boolean"
         },
         "properties": {
          "$ref": "#/$defs/displayPropertyCollection"
         }
        },
        "additionalProperties": false,
        "required": [
         "id",
         "type",
         "startFrame",
         "durationFrames"
        ]
       },
       "maxItems": 512
      }
     }
    },
    "frameSamples": {
     "$ref": "#/$defs/collection",
     "properties": {
      "items": {
       "items": {
        "type": "object",
        "properties": {
         "frame": {
          "type": "integer",
          "minimum": 0
         },
         "assetId": {
          "$ref": "#/$defs/id"
         }
        },
        "additionalProperties": false,
        "required": [
         "frame",
         "assetId"
        ]
       },
       "maxItems": 16
      }
     }
    },
    "markers": {
     "$ref": "#/$defs/collection",
     "properties": {
      "items": {
       "items": {
        "type": "object",
        "properties": {
         "id": {
          "$ref": "#/$defs/id"
         },
         "name": {
          "$ref": "#/$defs/label"
         },
         "frame": {
          "type": "integer",
          "minimum": 0
         }
        },
        "additionalProperties": false,
        "required": [
         "id",
         "frame"
        ]
       },
       "maxItems": 4096
      }
     }
    },
    "media": {
     "$ref": "#/$defs/collection",
     "properties": {
      "items": {
       "items": {
        "type": "object",
        "properties": {
         "id": {
          "$ref": "#/$defs/id"
         },
         "name": {
          "$ref": "#/$defs/label"
         },
         "type": {
          "$ref": "#/$defs/id"
         },
         "availability": {
          "enum": [
           "available",
           "missing",
           "offline",
           "generated"
          ]
         },
         "durationFrames": {
          "type": "integer",
          "minimum": 0
         },
         "width": {
          "type": "integer",
          "minimum": 1
         },
         "height": {
          "type": "integer",
          "minimum": 1
         },
         "sampleRate": {
          "type": "integer",
          "minimum": 1
         }
        },
        "additionalProperties": false,
        "required": [
         "id",
         "type",
         "availability"
        ]
       },
       "maxItems": 8192
      }
     }
    },
    "representations": {
     "$ref": "#/$defs/representationCollection"
    }
   },
   "additionalProperties": false,
   "required": [
    "kind",
    "frameRate",
    "durationFrames",
    "sequences",
    "tracks",
    "representations"
   ]
  },
  "videoClip": {
   "type": "object",
   "properties": {
    "id": {
     "$ref": "#/$defs/id"
    },
    "name": {
     "$ref": "#/$defs/label"
    },
    "type": {
     "$ref": "#/$defs/id"
    },
    "nativeIndex": {
     "type": "integer",
     "minimum": 0
    },
    "startFrame": {
     "type": "integer",
     "minimum": 0
    },
    "durationFrames": {
     "type": "integer",
     "minimum": 0
    },
    "sourceStartFrame": {
     "type": "integer",
     "minimum": 0
    },
    "sourceDurationFrames": {
     "type": "integer",
     "minimum": 0
    },
    "mediaId": {
     "$ref": "#/$defs/id"
    },
    "layer": {
     "type": "integer",
     "minimum": 0
    },
    "color": {
     "$ref": "#/$defs/color"
    },
    "muted": {
     "type": "boolean"
    },
    "gainDb": {
     "type": "number"
    },
    "pan": {
     "type": "number",
     "minimum": -1,
     "maximum": 1
    },
    "fadeInFrames": {
     "type": "integer",
     "minimum": 0
    },
    "fadeOutFrames": {
     "type": "integer",
     "minimum": 0
    },
    "waveformPeaks": {
     "type": "array",
     "items": {
      "type": "number",
      "minimum": 0,
      "maximum": 1
     },
     "maxItems": 1024
    },
    "effects": {
     "$ref": "#/$defs/videoEffectCollection"
    }
   },
   "additionalProperties": false,
   "required": [
    "id",
    "type",
    "startFrame",
    "durationFrames",
    "effects"
   ]
  },
  "videoClipCollection": {
   "$ref": "#/$defs/collection",
   "properties": {
    "items": {
     "items": {
      "$ref": "#/$defs/videoClip"
     },
     "maxItems": 2048
    }
   }
  },
  "videoEffect": {
   "type": "object",
   "properties": {
    "id": {
     "$ref": "#/$defs/id"
    },
    "type": {
     "$ref": "#/$defs/id"
    },
    "name": {
     "$ref": "#/$defs/label"
    },
    "nativeIndex": {
     "type": "integer",
     "minimum": 0
    },
    "enabled": {
     "type": "boolean"
    },
    "bypassed": {
     "type": "boolean"
    },
    "properties": {
     "$ref": "#/$defs/displayPropertyCollection"
    }
   },
   "additionalProperties": false,
   "required": [
    "id",
    "type"
   ]
  },
  "videoEffectCollection": {
   "$ref": "#/$defs/collection",
   "properties": {
    "items": {
     "items": {
      "$ref": "#/$defs/videoEffect"
     },
     "maxItems": 128
    }
   }
  },
  "videoTrack": {
   "type": "object",
   "properties": {
    "id": {
     "$ref": "#/$defs/id"
    },
    "name": {
     "$ref": "#/$defs/label"
    },
    "type": {
     "$ref": "#/$defs/id"
    },
    "displayRole": {
     "$ref": "#/$defs/id"
    },
    "nativeIndex": {
     "type": "integer",
     "minimum": 0
    },
    "color": {
     "$ref": "#/$defs/color"
    },
    "muted": {
     "type": "boolean"
    },
    "locked": {
     "type": "boolean"
    },
    "active": {
     "type": "boolean"
    },
    "clips": {
     "$ref": "#/$defs/videoClipCollection"
    }
   },
   "additionalProperties": false,
   "required": [
    "id",
    "type",
    "clips"
   ]
  },
  "videoTrackCollection": {
   "$ref": "#/$defs/collection",
   "properties": {
    "items": {
     "items": {
      "$ref": "#/$defs/videoTrack"
     },
     "maxItems": 128
    }
   }
  },
  "visualStyle": {
   "type": "object",
   "properties": {
    "fillColor": {
     "$ref": "#/$defs/color"
    },
    "fillOpacity": {
     "type": "number",
     "minimum": 0,
     "maximum": 1
    },
    "lineColor": {
     "$ref": "#/$defs/color"
    },
    "lineOpacity": {
     "type": "number",
     "minimum": 0,
     "maximum": 1
    },
    "lineWidth": {
     "$ref": "#/$defs/nonNegative"
    },
    "textColor": {
     "$ref": "#/$defs/color"
    },
    "fontName": {
     "$ref": "#/$defs/label"
    },
    "fontSize": {
     "$ref": "#/$defs/nonNegative"
    },
    "fontWeight": {
     "$ref": "#/$defs/label"
    },
    "textAlign": {
     "$ref": "#/$defs/id"
    },
    "verticalAlign": {
     "$ref": "#/$defs/id"
    },
    "opacity": {
     "type": "number",
     "minimum": 0,
     "maximum": 1
    }
   },
   "additionalProperties": false
  },
  "warning": {
   "type": "object",
   "properties": {
    "code": {
     "$ref": "#/$defs/id"
    },
    "entityId": {
     "$ref": "#/$defs/id"
    },
    "section": {
     "$ref": "#/$defs/id"
    }
   },
   "additionalProperties": false,
   "required": [
    "code"
   ]
  },
  "warningCollection": {
   "$ref": "#/$defs/collection",
   "properties": {
    "items": {
     "items": {
      "$ref": "#/$defs/warning"
     },
     "maxItems": 64
    }
   }
  }
 }
};
export const SESSION_PREVIEW_SCHEMA_V2: Record<string, unknown> = {
 "$schema": "https://json-schema.org/draft/2020-12/schema",
 "$id": "https://brannoc.com/contracts/app-stream/session-preview/v2.schema.json",
 "title": "Session preview, version 2",
 "type": "object",
 "properties": {
  "schema": {
   "const": "brannoc-app-stream-session-preview"
  },
  "schemaVersion": {
   "const": 2
  },
  "source": {
   "$ref": "#/$defs/source"
  },
  "producer": {
   "$ref": "https://brannoc.com/contracts/app-stream/session-preview/v1.schema.json#/$defs/producer"
  },
  "project": {
   "$ref": "https://brannoc.com/contracts/app-stream/session-preview/v1.schema.json#/$defs/project"
  },
  "projection": {
   "$ref": "https://brannoc.com/contracts/app-stream/session-preview/v1.schema.json#/$defs/projection"
  },
  "assets": {
   "$ref": "https://brannoc.com/contracts/app-stream/session-preview/v1.schema.json#/$defs/assets"
  },
  "state": {
   "$ref": "https://brannoc.com/contracts/app-stream/session-preview/v1.schema.json#/$defs/state"
  },
  "warnings": {
   "$ref": "https://brannoc.com/contracts/app-stream/session-preview/v1.schema.json#/$defs/warningCollection"
  }
 },
 "required": [
  "schema",
  "schemaVersion",
  "source",
  "producer",
  "project",
  "projection",
  "assets",
  "state"
 ],
 "additionalProperties": false,
 "$defs": {
  "source": {
   "type": "object",
   "properties": {
    "sessionId": {
     "$ref": "https://brannoc.com/contracts/app-stream/session-preview/v1.schema.json#/$defs/id"
    },
    "captureId": {
     "$ref": "https://brannoc.com/contracts/app-stream/session-preview/v1.schema.json#/$defs/id"
    },
    "snapshotId": {
     "$ref": "https://brannoc.com/contracts/app-stream/session-preview/v1.schema.json#/$defs/id"
    },
    "stateFingerprint": {
     "type": "string",
     "pattern": "^sha256:[0-9a-f]{64}$"
    }
   },
   "additionalProperties": false,
   "required": [
    "sessionId",
    "captureId",
    "snapshotId",
    "stateFingerprint"
   ]
  }
 }
};
