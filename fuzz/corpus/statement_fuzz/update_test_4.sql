UPDATE b SET c = 100 WHERE c = 2
UPDATE a SET n = 0 WHERE c = 100
UPDATE b SET n = 0 WHERE c = 100
UPDATE a SET n = 0 WHERE c = 2
CREATE TABLE u (name TEXT, pw TEXT HASH)
INSERT INTO u VALUES ('ann', 'secret'), ('bob', 'other')
UPDATE u SET name = 'ann2' WHERE pw = 'secret'
UPDATE u SET pw = 'fresh' WHERE name = 'bob'
UPDATE u SET name = 'bob2' WHERE pw = 'fresh'
INSERT INTO t VALUES (1), (2), (3)
UPDATE t SET x = 0 WHERE NOT (x = 2)
